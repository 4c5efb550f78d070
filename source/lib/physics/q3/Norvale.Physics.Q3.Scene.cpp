#include "Norvale.Physics.Q3.Scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "Norvale.Physics.Q3.BroadPhase.h"
#include "Norvale.Physics.Q3.DynamicAABBTree.h"
#include "Norvale.Physics.Q3.Island.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TQ3Scene, "Norvale.Physics.Q3.Scene")
NV_IMPLEMENT_CLASS(TQ3ContactListener, "Norvale.Physics.Q3.Scene")
NV_IMPLEMENT_CLASS(TQ3QueryCallback, "Norvale.Physics.Q3.Scene")
NV_IMPLEMENT_CLASS(TSceneQueryWrapper, "Norvale.Physics.Q3.Scene")
NV_IMPLEMENT_CLASS(TQ3SimulationThread, "Norvale.Physics.Q3.Scene")

namespace {
constexpr const char* kModule = "Norvale.Physics.Q3.Scene";
// From this many bodies to synchronise, in a busy step whose walk went to the workers, they
// prepare them, a range at a time (a 1,000-box pile's took about 0.2 ms on the stepping
// thread, 0.07 shared).
constexpr size_t kMinPreparedBodies = 512;
constexpr size_t kPrepareChunk = 128;
// How far ahead of a walk over the body list its bodies are asked for.
constexpr size_t kBodiesAhead = 32;

// The side job posted before it is waited for, also when what runs meanwhile throws (its
// exception then wins).
struct TJoinedSideJob {
  TQ3Workers& Workers;
  bool Joined = false;
  void Join() {
    Joined = true;
    Workers.Join();
  }
  ~TJoinedSideJob() {
    if (Joined) return;
    try {
      Workers.Join();
    } catch (...) {
    }
  }
};
}  // namespace

// ---- Simulation thread ----

TQ3SimulationThread::TQ3SimulationThread(TQ3Scene* AScene) : rtl::TThread(true), FScene(AScene) {}

void TQ3SimulationThread::SetAutoUpdate(bool AValue) {
  rtl::TMonitorLock lock(this);
  FAutoUpdate = AValue;
}

void TQ3SimulationThread::SetInterval(Integer AValue) {
  rtl::TMonitorLock lock(this);
  FInterval = AValue;
}

void TQ3SimulationThread::Execute() {
  while (FScene && !Terminated()) {
    if (FScene->Destroying()) {
      Sleep(1);
      continue;
    }
    if (FScene->SyncActive() && !Suspended()) {
      // A timed try, so that a caller holding the world's monitor while it joins this
      // thread is never waited for.
      bool locked = false;
      while (!Terminated() && !Suspended()) {
        if (rtl::TMonitor::Enter(FScene, 5)) {
          locked = true;
          break;
        }
      }
      if (locked) {
        try {
          FScene->Step();
          if (FAutoUpdate) FScene->Update();
        } catch (const std::exception& E) {
          rtl::Log.d(std::string("<ERROR> ") + E.what());
        }
        rtl::TMonitor::Exit(FScene);
      }
    }
    Sleep(rtl::Cardinal(std::max(FInterval.load(), Integer(0))));
  }
}

// ---- Queries ----

bool TSceneQueryWrapper::TreeCallBack(Integer AIndex) {
  auto* collider = static_cast<TQ3Collider*>(FBroadPhase->GetTree()->GetUserData(AIndex));
  if (!collider || !collider->Body() || !FCallback) return true;
  const TQ3Transform tx = collider->Body()->GetTransform();
  switch (FKind) {
    case sqwtAABB: {
      TQ3AABB box;
      collider->ComputeAABB(tx, box);
      if (AABBOverlap(FAABB, box)) return FCallback->ReportShape(collider);
      break;
    }
    case sqwtPoint:
      if (collider->TestPoint(tx, FPoint)) return FCallback->ReportShape(collider);
      break;
    case sqwtRayCast:
      if (FRayCast && collider->Raycast(tx, FRayCast)) return FCallback->ReportShape(collider);
      break;
  }
  return true;
}

// ---- World ----

TQ3Scene::TQ3Scene(Single ADeltaTime, const TPoint3D& AGravity, bool AUseThread, Integer AIterations)
    : rtl::TComponent(nullptr),
      FContactManager(rtl::CreateOwned<TQ3ContactManager>()),
      FGravity(AGravity),
      FDeltaTime(ADeltaTime),
      FIterations(AIterations),
      FBounds(TBoundingBox::Create({-100, -100, -100}, {100, 100, 100})),
      FIsland(std::make_unique<TQ3Island>()),
      FWorkers(std::make_unique<TQ3Workers>()) {
  FContactManager->SetWorkers(FWorkers.get(), this);
  if (AUseThread) FThread = rtl::CreateOwned<TQ3SimulationThread>(this);
}

void TQ3Scene::BeforeDestruction() {
  FDestroying = true;
  StopThread();
  rtl::TComponent::BeforeDestruction();
}

void TQ3Scene::StopThread() {
  if (!FThread) return;
  FThread->Terminate();
  FThread->SetAutoUpdate(false);
  if (FThread->Suspended() && FThread->Started()) FThread->Resume();
  FThread->WaitFor();
  FThread.reset();
}

TQ3Scene::~TQ3Scene() {
  // Destroyed without Free: the thread still has to go first.
  FDestroying = true;
  StopThread();
  Shutdown();
  FContactManager.reset();
}

Single TQ3Scene::DeltaTime() {
  const rtl::Int64 tick = rtl::TThread::GetTickCount64();
  rtl::TMonitorLock lock(this);
  const Single dt = FHasTick ? Single(Double(tick - FLastTick) / 1000.0) : 0;
  FLastTick = tick;
  FHasTick = true;
  FDeltaTime = dt;
  return dt;
}

void TQ3Scene::SetDeltaTime(Single AValue) {
  rtl::TMonitorLock lock(this);
  FDeltaTime = AValue;
}

bool TQ3Scene::Active() const {
  if (FThread) return !FThread->Suspended();
  return FSyncActive;
}

void TQ3Scene::SetActive(bool AValue) {
  rtl::TMonitorLock lock(this);
  // Activation restarts the clock, so a pause is never taken as one long step.
  if (AValue && !Active()) FHasTick = false;
  FSyncActive = AValue;
  if (FThread) FThread->SetSuspended(!AValue);
}

void TQ3Scene::SetThread(TQ3SimulationThread* AValue) {
  rtl::TOwned<TQ3SimulationThread> incoming(AValue);
  SetActive(false);
  rtl::TOwned<TQ3SimulationThread> old;
  {
    rtl::TMonitorLock lock(this);
    old = std::move(FThread);
    FThread = std::move(incoming);
  }
  // Joined outside the world's lock; when the caller holds it, the thread's timed try on
  // the lock still lets it see the termination.
  if (old) {
    old->Terminate();
    if (old->Started()) {
      if (old->Suspended()) old->Resume();
      old->WaitFor();
    }
  }
}

void TQ3Scene::SetAllowSleep(bool AValue) {
  rtl::TMonitorLock lock(this);
  FAllowSleep = AValue;
  if (!AValue)
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) body->SetToAwake();
}

void TQ3Scene::SetEnableFriction(bool AValue) {
  rtl::TMonitorLock lock(this);
  FEnableFriction = AValue;
}

void TQ3Scene::SetBounds(const TBoundingBox& AValue) {
  rtl::TMonitorLock lock(this);
  FBounds = AValue;
}

bool TQ3Scene::PointInBounds(const TPoint3D& APoint) const {
  auto inside = [](Single AMin, Single AMax, Single V) {
    return (AMin < V || std::fabs(V - AMin) <= 1e-4f) && V < AMax;
  };
  return inside(FBounds.Left, FBounds.Right, APoint.X) && inside(FBounds.Top, FBounds.Bottom, APoint.Y) &&
         inside(FBounds.Near, FBounds.Far, APoint.Z);
}

void TQ3Scene::EnumerateBodies(void* /*AData*/, const TIterateQ3BodyProc& AProc) {
  rtl::TMonitorLock lock(this);
  for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) AProc(body, body->UserData());
}

void TQ3Scene::SetContactListener(TQ3ContactListener* AListener) {
  rtl::TMonitorLock lock(this);
  FContactManager->SetContactListener(AListener);
}

void TQ3Scene::QueryAABB(TQ3QueryCallback* ACallback, const TQ3AABB& AABB) {
  TSceneQueryWrapper wrapper(sqwtAABB);
  wrapper.FCallback = ACallback;
  wrapper.FBroadPhase = FContactManager->GetBroadPhase();
  wrapper.FAABB = AABB;
  wrapper.FBroadPhase->GetTree()->Query(&wrapper, AABB);
}

void TQ3Scene::QueryPoint(TQ3QueryCallback* ACallback, const TPoint3D& APoint) {
  TSceneQueryWrapper wrapper(sqwtPoint);
  wrapper.FCallback = ACallback;
  wrapper.FBroadPhase = FContactManager->GetBroadPhase();
  wrapper.FPoint = APoint;
  const TPoint3D half{0.5f, 0.5f, 0.5f};
  TQ3AABB box;
  box.Min = APoint - half;
  box.Max = APoint + half;
  wrapper.FBroadPhase->GetTree()->Query(&wrapper, box);
}

void TQ3Scene::RayCast(TQ3QueryCallback* ACallback, PQ3RaycastData RayCast) {
  if (!RayCast) return;
  TSceneQueryWrapper wrapper(sqwtRayCast);
  wrapper.FCallback = ACallback;
  wrapper.FBroadPhase = FContactManager->GetBroadPhase();
  wrapper.FRayCast = RayCast;
  wrapper.FBroadPhase->GetTree()->Query(&wrapper, *RayCast);
}

TQ3Scene::TInStep::TInStep(TQ3Scene& AScene) : FScene(AScene) {
  if (FScene.FInStep.fetch_add(1) == 0) FScene.FSteppingThread = std::this_thread::get_id();
}

TQ3Scene::TInStep::~TInStep() {
  if (FScene.FInStep.load() > 1) {
    --FScene.FInStep;
    return;
  }
  // Outside the step now, so that the removals take effect at once.
  FScene.FInStep = 0;
  FScene.FSteppingThread = std::thread::id();
  std::vector<TQ3Body*> removed;
  removed.swap(FScene.FRemovedInStep);
  // A wake-up event that throws (a partner losing its contact) is logged; every body goes.
  for (TQ3Body* body : removed) {
    try {
      FScene.RemoveBody(body);
    } catch (const std::exception& E) {
      rtl::Log.d(std::string("<ERROR> removing a body asked for in a step: ") + E.what());
    } catch (...) {
      rtl::Log.d("<ERROR> removing a body asked for in a step failed");
    }
  }
  FScene.FKeptInStep.clear();
}

void TQ3Scene::KeepUntilStepEnds(std::shared_ptr<void> AObject) {
  rtl::TMonitorLock lock(this);
  FKeptInStep.push_back(std::move(AObject));
}

void TQ3Scene::Step() {
  // Held across the whole step: see the lock order in the header.
  rtl::TMonitorLock lock(this);
  if (!FSyncActive) return;
  const TInStep inStep(*this);
  const TQ3StepScope scope(this, FContactManager.get(), FContactManager->GetBroadPhase());
  // A step after one that handed passes to the workers will likely hand them more: they are
  // kept busy for its length rather than woken for each pass.
  struct TBusyWorkers {
    TQ3Workers& Workers;
    bool& Used;
    const size_t Calls;
    TBusyWorkers(TQ3Workers& AWorkers, bool& AUsed) : Workers(AWorkers), Used(AUsed), Calls(AWorkers.Calls()) {
      if (Used && Workers.Enabled()) Workers.BeginBusy();
    }
    ~TBusyWorkers() {
      Workers.EndBusy();
      Used = Workers.Calls() != Calls;
    }
  } busy(*FWorkers, FStepUsedWorkers);
  const Single measured = DeltaTime();
  const Single dt = std::min(measured, MaxStepTime);
  if (dt < measured) FDeltaTime = dt;
  if (FBodyOrderStale) {
    FBodyOrder.clear();
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) {
      const char* flags = static_cast<const char*>(body->FlagsLine());
      FForceFromFlags = static_cast<const char*>(body->ForceLine()) - flags;
      FBodyOrder.push_back(flags);
    }
    FBodyOrderStale = false;
  }
  if (OnBeginStep) OnBeginStep(this);
  if (FNewCollider) {
    FContactManager->GetBroadPhase()->UpdatePairs();
    FNewCollider = false;
  }
  FContactManager->TestCollisions();
  SolveIslands(dt);
  // A sleeping body's force and torque are mostly zero already; storing the same bits again
  // would change nothing.
  auto clearForces = [this] {
    static constexpr TPoint3D kZero{0, 0, 0};
    size_t place = 0;
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody(), ++place) {
      HintBody(place + kBodiesAhead);
      const TPoint3D force = body->FForce, torque = body->FTorque;
      if (std::memcmp(&force, &kZero, sizeof(TPoint3D)) != 0) body->SetForce(kZero);
      if (std::memcmp(&torque, &kZero, sizeof(TPoint3D)) != 0) body->SetTorque(kZero);
    }
  };
  // The pair search neither reads nor writes a force, and runs no user code (nor adds or
  // removes a body) while no body has a wake-up event: a worker clears them beside it.
  if (FWorkers->Busy() && WorkBeside.load(std::memory_order_relaxed) && TQ3SleepEvents::AssignedCount() == 0) {
    FWorkers->PostInStep(clearForces);
    TJoinedSideJob join{*FWorkers};
    FContactManager->FindNewContacts();
    join.Join();
  } else {
    FContactManager->FindNewContacts();
    clearForces();
  }
  if (OnEndStep) OnEndStep(this);
}

void TQ3Scene::SolveIslands(Single ADeltaTime) {
  // Workers resting since the walk are woken here, to be spinning by the time a large island
  // has been found and hands them its first pass.
  FWorkers->Wake();
  size_t place = 0;
  for (TQ3Body* body = FBodyList; body; body = body->GetNextBody(), ++place) {
    HintFlags(place + kBodiesAhead);
    if (body->HasFlag(eIsland)) body->RemoveFlag(Q3State(eIsland));
  }
  // Room for the world's largest island after parts of up to as many bodies (a static body
  // is in every part that touches it).
  const auto ready = [this, ADeltaTime](TQ3Island& AIsland) {
    AIsland.Reserve(2 * FBodyCount, FContactManager->ContactCount());
    AIsland.AllowSleep = FAllowSleep;
    AIsland.EnableFriction = FEnableFriction;
    AIsland.DeltaTime = ADeltaTime;
    AIsland.Gravity = FGravity;
    AIsland.Iterations = FIterations;
    AIsland.Workers = FWorkers.get();
    AIsland.WalkOnWorkers = FContactManager->LastWalkOnWorkers();
    AIsland.PassesHere = false;
  };
  ready(*FIsland);
  bool listed = false;
  place = 0;
  TQ3Body* found = SearchIslands(*FIsland, FIslandStack, FBodyList, place);
  while (found) {
    TQ3Island& island = *FIsland;
    island.Initialize();
    TQ3Body* const next = found->GetNextBody();
    ++place;
    // While a large island's iterations run here, a worker finds and solves the small islands
    // after it: they share no body an impulse moves, so each gets the bits it would in turn.
    // Only where nothing orders the two: no sleeping (an island put to sleep stops its static
    // bodies, which a later one wakes), no joint (whose hooks are user code) and no user code
    // as islands are found (sleep events).
    const bool beside = next && !island.AllowSleep && !island.HasJoints() && island.SharesPasses() &&
                        FWorkers->Busy() && WorkBeside.load(std::memory_order_relaxed) &&
                        TQ3Island::SolveTogether.load(std::memory_order_relaxed) &&
                        TQ3SleepEvents::AssignedCount() == 0;
    // The island's flags for the next walk (read nowhere before it).
    const auto noteFlags = [&] {
      FContactManager->NoteIslandFlags(island.Contacts.data(), size_t(island.ContactCount));
    };
    if (!beside) {
      noteFlags();
      island.Solve();
      island.ReleaseStatics(0, island.BodyCount);
      island.BodyCount = 0;
      island.ContactCount = 0;
      found = SearchIslands(island, FIslandStack, next, place);
      continue;
    }
    // The search beside takes the static bodies again (the solve here only reads them).
    island.ReleaseStatics(0, island.BodyCount);
    if (!FSideIsland) FSideIsland = std::make_unique<TQ3Island>();
    TQ3Island& side = *FSideIsland;
    ready(side);
    side.PassesHere = true;
    TQ3Body* sideFound = nullptr;
    size_t sidePlace = place;
    // A search that finds the list's end lists the bodies to synchronise too: no flag changes
    // after it (this island is not put to sleep), and every body it reads was found and
    // solved on its thread.
    auto search = [&] {
      noteFlags();
      sideFound = SearchIslands(side, FSideStack, next, sidePlace);
      if (sideFound) return;
      ListSyncBodies();
      listed = true;
    };
    FWorkers->PostInStep(search);
    SearchesBeside.fetch_add(1, std::memory_order_relaxed);
    {
      TJoinedSideJob join{*FWorkers};
      island.Solve();
      join.Join();
    }
    // The island the search stopped at (if any) is solved here next.
    island.TakeFront(side);
    found = sideFound;
    place = sidePlace;
  }
  FIsland->SolverState.TrimGroups();
  if (FSideIsland) FSideIsland->SolverState.TrimGroups();
  // Many bodies prepare on the workers, busy with this step's other passes.
  if (!listed) ListSyncBodies();
  std::vector<TQ3Body*>& sync = FSyncBodies;
  if (sync.size() >= kMinPreparedBodies && FContactManager->LastWalkOnWorkers() && FWorkers->Busy() &&
      FWorkers->Enabled()) {
    FWorkers->ForInStep(sync.size(), kPrepareChunk, [&sync](size_t ABegin, size_t AEnd, size_t) {
      for (size_t i = ABegin; i < AEnd; ++i) sync[i]->PrepareProxies();
    });
    // What is left of the step is this thread's alone: the workers sleep through it.
    FWorkers->Rest();
    for (TQ3Body* body : sync) body->CommitProxies();
  } else {
    for (TQ3Body* body : sync) body->SynchronizeProxies();
  }
}

void TQ3Scene::ListSyncBodies() {
  // A sleeping body whose proxies already stand where its pose puts them is passed over: the
  // synchronisation would store the same transform and move no proxy.
  std::vector<TQ3Body*>& sync = FSyncBodies;
  sync.clear();
  size_t place = 0;
  for (TQ3Body* body = FBodyList; body; body = body->GetNextBody(), ++place) {
    HintFlags(place + kBodiesAhead);
    if (!body->HasFlag(eStatic) && (body->IsAwake() || !body->ProxiesCurrent())) sync.push_back(body);
  }
}

TQ3Body* TQ3Scene::SearchIslands(TQ3Island& AIsland, std::vector<TQ3Body*>& AStack, TQ3Body* ASeed,
                                  size_t& APlace) {
  TQ3Island& island = AIsland;
  // Bodies on the stack whose records are asked for ahead of their turn.
  constexpr size_t kRecordsAhead = 2, kRecordsEach = 8;
  std::vector<TQ3Body*>& stack = AStack;
  stack.clear();
  stack.reserve(size_t(FBodyCount));
  for (TQ3Body* seed = ASeed; seed; seed = seed->GetNextBody(), ++APlace) {
    HintFlags(APlace + kBodiesAhead);
    if (seed->HasFlag(eIsland) || !seed->IsAwake() || seed->HasFlag(eStatic)) continue;
    // Small islands wait to be solved together while no user code runs as islands are found
    // and put to sleep (it would see them in another order).
    const bool together =
        TQ3Island::SolveTogether.load(std::memory_order_relaxed) && TQ3SleepEvents::AssignedCount() == 0;
    if (!together || island.BodyCount > FBodyCount) island.SolveParts(island.BodyCount, island.ContactCount);
    const Integer bodyBegin = island.BodyCount, contactBegin = island.ContactCount;
    stack.push_back(seed);
    seed->AddFlag(Q3State(eIsland));
    while (!stack.empty()) {
      TQ3Body* body = stack.back();
      stack.pop_back();
      // The bodies taken next: their lines were asked for with their records, and have
      // arrived by now; the records they touch are asked for before this body's are read. A
      // static body's list is never walked (and a ground's may hold thousands).
      for (size_t k = stack.size(), end = k > kRecordsAhead ? k - kRecordsAhead : 0; k-- > end;) {
        const TQ3Body* next = stack[k];
        if (next->HasFlag(eStatic)) continue;
        const size_t n = std::min(next->FTouching.size(), kRecordsEach);
        for (size_t j = 0; j < n; ++j) __builtin_prefetch(next->FTouching[j].Contact);
      }
      island.Add(body);
      body->SetToAwake();
      if (body->HasFlag(eStatic)) continue;
      // Only the touching constraints can join the island; they are listed in the edge
      // list's order, so the island is built in the same order as from the whole list.
      const TQ3TouchingList& touching = body->TouchingContacts();
      // The records and the bodies across them lie scattered on the heap: ask for all of
      // them at once (a record's flags, colliders and bodies lie in its first 64 bytes; a
      // body's flags and first touching constraints on the lines from its flags on).
      for (const TQ3TouchingEdge& e : touching) {
        __builtin_prefetch(e.Contact);
        __builtin_prefetch(reinterpret_cast<const char*>(e.Contact) + 63);
        e.Other->PrefetchTouching();
      }
      for (const TQ3TouchingEdge& e : touching) {
        PQ3ContactConstraint c = e.Contact;
        if (!c || c->HasFlag(ckIsland) || !c->HasFlag(ckColliding)) continue;
        if (TQ3Collider::Sensors() != 0 && ((c->A && c->A->Sensor()) || (c->B && c->B->Sensor()))) continue;
        c->AddFlag(ckIsland);
        island.Add(c);
        TQ3Body* other = e.Other;
        if (other->HasFlag(eIsland)) continue;
        rtl::Assert(Integer(stack.size()) < FBodyCount, kModule, __LINE__);
        stack.push_back(other);
        other->AddFlag(Q3State(eIsland));
      }
    }
    rtl::Assert(island.BodyCount > bodyBegin, kModule, __LINE__);
    if (together && island.CanJoin(bodyBegin, contactBegin)) {
      FContactManager->NoteIslandFlags(island.Contacts.data() + contactBegin,
                                       size_t(island.ContactCount - contactBegin));
      island.AddPart(bodyBegin, contactBegin);
      if (island.ContactCount >= TQ3Island::kPartsConstraints)
        island.SolveParts(island.BodyCount, island.ContactCount);
      continue;
    }
    island.SolveParts(bodyBegin, contactBegin);
    return seed;
  }
  island.SolveParts(island.BodyCount, island.ContactCount);
  return nullptr;
}

void TQ3Scene::Update() {
  rtl::TMonitorLock lock(this);
  if (!FSyncActive) return;
  const TInStep inStep(*this);
  if (OnBeginUpdate) OnBeginUpdate(this);
  for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) body->Update();
  if (OnEndUpdate) OnEndUpdate(this);
}

void TQ3Scene::SetNewCollider(bool AValue) {
  rtl::TMonitorLock lock(this);
  FNewCollider = AValue;
}

TQ3Body* TQ3Scene::CreateBody(const TQ3BodyDef* Def) {
  rtl::TMonitorLock lock(this);
  TQ3Body* body = rtl::Create<TQ3Body>(Def, this);
  body->SetNextBody(FBodyList);
  if (FBodyList) FBodyList->SetPrevBody(body);
  FBodyList = body;
  ++FBodyCount;
  FBodyOrderStale = true;
  return body;
}

void TQ3Scene::RemoveBody(TQ3Body* Body) {
  if (!Body) return;
  rtl::TMonitorLock lock(this);
  // Inside the step (the monitor is held, so on the stepping thread) the island, the contact
  // walk or the update may still hold the body.
  if (FInStep.load() > 0) {
    if (std::find(FRemovedInStep.begin(), FRemovedInStep.end(), Body) == FRemovedInStep.end())
      FRemovedInStep.push_back(Body);
    return;
  }
  rtl::Assert(FBodyCount > 0, kModule, __LINE__);
  // A joint lives in its body A's list but names body B too: the joints of the other
  // bodies must not outlive the body they point at.
  for (TQ3Body* other = FBodyList; other; other = other->GetNextBody()) other->RemoveJointsNaming(Body);
  // A wake-up event that throws there (a partner losing its contact) is thrown again once the
  // body is gone: the removal is never left half done.
  std::exception_ptr error;
  try {
    FContactManager->RemoveContactsFromBody(Body);
  } catch (...) {
    error = std::current_exception();
  }
  Body->RemoveAllColliders();
  if (Body->GetNextBody()) Body->GetNextBody()->SetPrevBody(Body->GetPrevBody());
  if (Body->GetPrevBody()) Body->GetPrevBody()->SetNextBody(Body->GetNextBody());
  if (Body == FBodyList) FBodyList = Body->GetNextBody();
  --FBodyCount;
  FBodyOrderStale = true;
  Body->Free();
  if (error) std::rethrow_exception(error);
}

void TQ3Scene::RemoveAllBodies() {
  rtl::TMonitorLock lock(this);
  if (FInStep.load() > 0) {
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) RemoveBody(body);
    return;
  }
  TQ3Body* body = FBodyList;
  while (body) {
    TQ3Body* next = body->GetNextBody();
    body->RemoveAllColliders();
    body->Free();
    body = next;
  }
  FBodyList = nullptr;
  FBodyCount = 0;
  FBodyOrderStale = true;
}

void TQ3Scene::Render(PQ3Render ARender) {
  {
    rtl::TMonitorLock lock(this);
    if (FContactManager && FContactManager->GetBroadPhase())
      FContactManager->GetBroadPhase()->GetTree()->Render(ARender);
    for (TQ3Body* body = FBodyList; body; body = body->GetNextBody()) body->Render(ARender);
  }
  if (FContactManager) FContactManager->RenderContacts(ARender);
}

void TQ3Scene::SetGravity(const TPoint3D& AValue) {
  rtl::TMonitorLock lock(this);
  FGravity = AValue;
}

void TQ3Scene::SetIterations(Integer AValue) {
  rtl::TMonitorLock lock(this);
  FIterations = AValue < 1 ? 1 : (AValue > 25 ? 25 : AValue);
}

}  // namespace Norvale
