// The physics step beside Bullet on the same pile: unit boxes (density 1, friction 0.4, no
// restitution in either engine: a collider's default of 0.2 here would make this engine's
// stacks bounce apart where Bullet's stand) in about eight layers 1.5 apart, dropped onto a
// static ground, fixed 33 ms steps, 10 iterations, no damping. Bullet is set to this engine's solver constants: Baumgarte 0.3 and
// no split impulse, slop 0.05, restitution only above 1 m/s, sleep after 0.5 s below the same
// speeds, friction mixed as the square root of the product and restitution as the larger.
//
// Each measurement runs in a child process of its own, so its peak resident memory (the
// growth over the child's size before it builds the world) belongs to that engine alone.
// Timed are the steps 31 to 330 after the step that made the first contact, in wall time and
// in the CPU time of all the process's threads (an engine that spreads a step over several
// threads spends more CPU than wall time). The sleeping pile is stepped until every box sleeps,
// at most 300 more steps; the boxes still awake then (columns of seven in this engine's 1,000-box
// pile rock for good, and Bullet leaves thousands of its 5,000 awake) are put to sleep where
// they lie, with every pair and contact kept, and 300 steps are timed. The piles beside Bullet are run three times each, in turn, and the
// medians compared.
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.Physics.Q3.Body.h"
#include "Norvale.Physics.Q3.Collider.Box.h"
#include "Norvale.Physics.Q3.Scene.h"
#include "Norvale.Physics.Q3.Workers.h"
#include "rtl/Clock.h"

namespace {

using namespace Norvale;

constexpr int kStepMs = 33;
constexpr float kDt = 0.033f;
constexpr int kWarmSteps = 30;    // after the first contact, untimed
constexpr int kTimedSteps = 300;  // steps 31 to 330
constexpr int kSleepLimit = 300;  // steps to wait for a pile to fall asleep by itself
constexpr float kFriction = 0.4f;
constexpr float kRestitution = 0;
// Each engine's pile is run this many times, the two engines in turn, and the medians compared:
// on a shared machine a single run of either may land in a slow spell.
constexpr int kRuns = 3;

struct TResult {
  double MsPerStep = 0;  // -1 when the pile never slept
  double CpuMsPerStep = 0;  // the process's CPU time over the same steps, every thread's
  double PeakMiB = 0;
  double SleepMsPerStep = -1;
  int StepsToSleep = 0;
  int PutToSleep = 0;  // bodies still awake after kSleepLimit steps, then put to sleep
  int AwakeAfterTimed = 0;  // dynamic bodies still awake after the timed steps
};

long StatusKiB(const char* AKey) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(AKey);
  while (std::getline(f, line))
    if (line.compare(0, n, AKey) == 0) return std::stol(line.substr(n + 1));
  return 0;
}

// Resets the peak to the current size, so the child's peak is its own work.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

template <class F>
double TimeMs(F&& AWork) {
  const auto t0 = std::chrono::steady_clock::now();
  AWork();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// The timed steps' wall time per step, and the CPU time of all the process's threads over them
// into ACpuMs (an engine that spreads a step over several threads shows it there).
template <class F>
double TimeSteps(F&& AStep, double& ACpuMs) {
  const double cpu0 = CpuMs();
  const double ms = TimeMs([&] {
    for (int i = 0; i < kTimedSteps; ++i) AStep();
  });
  ACpuMs = (CpuMs() - cpu0) / kTimedSteps;
  return ms / kTimedSteps;
}

// Each figure's median over the runs (the runs' own, figure by figure).
TResult Median(std::vector<TResult> ARuns) {
  TResult r;
  const auto median = [&ARuns](auto AField) {
    std::vector<double> v;
    for (const TResult& run : ARuns) v.push_back(double(run.*AField));
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  r.MsPerStep = median(&TResult::MsPerStep);
  r.CpuMsPerStep = median(&TResult::CpuMsPerStep);
  r.PeakMiB = median(&TResult::PeakMiB);
  r.SleepMsPerStep = median(&TResult::SleepMsPerStep);
  r.StepsToSleep = int(median(&TResult::StepsToSleep));
  r.PutToSleep = int(median(&TResult::PutToSleep));
  r.AwakeAfterTimed = int(median(&TResult::AwakeAfterTimed));
  return r;
}

// Runs AWork in a child process and reads its result back through a pipe.
TResult InChild(const std::function<TResult()>& AWork) {
  int fd[2];
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    ResetPeak();
    const long base = StatusKiB("VmRSS:");
    TResult r = AWork();
    r.PeakMiB = double(StatusKiB("VmHWM:") - base) / 1024.0;
    const ssize_t written = write(fd[1], &r, sizeof(r));
    _exit(written == ssize_t(sizeof(r)) ? 0 : 1);
  }
  close(fd[1]);
  TResult r;
  const ssize_t got = read(fd[0], &r, sizeof(r));
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != ssize_t(sizeof(r))) r = {};
  return r;
}

// PHYSICS_BENCH_LOAD=N: N processes that keep a core busy each run beside the piles (one per
// processor keeps every core busy), to see the step on a loaded machine; they are stopped after
// each benchmark.
struct TLoad {
  std::vector<pid_t> Children;
  TLoad() {
    const char* text = std::getenv("PHYSICS_BENCH_LOAD");
    const int n = text ? std::atoi(text) : 0;
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) Children.push_back(pid);
    }
  }
  ~TLoad() {
    for (const pid_t pid : Children) kill(pid, SIGKILL);
    for (const pid_t pid : Children) waitpid(pid, nullptr, 0);
  }
};

int PileSide(int ACount) { return int(std::ceil(std::sqrt(ACount / 8.0))); }
TPoint3D PilePosition(int AIndex, int ASide) {
  const int layer = AIndex / (ASide * ASide), cell = AIndex % (ASide * ASide);
  return {1.5f * float(cell % ASide - ASide / 2), -1.5f * float(layer) - 1, 1.5f * float(cell / ASide - ASide / 2)};
}

// ---- This engine ----

void AddBox(TQ3Scene* AScene, const TPoint3D& APos, const TPoint3D& ASize, TQ3BodyType AType) {
  TQ3BodyDef def = TQ3BodyDef::Create(0);
  def.BodyType = AType;
  def.Position = APos;
  def.LinearDamping = 0;
  def.AngularDamping = 0;
  TQ3Body* body = AScene->CreateBody(&def);
  TQ3BoxColliderDef box;
  TQ3Transform local;
  TransformIdentity(local);
  box.Set(local, ASize);
  box.SetDensity(1);
  box.SetRestitution(kRestitution);
  body->AddCollider<TQ3BoxCollider>(&box)->SetFriction(kFriction);
}

bool Q3Touching(TQ3Scene* AScene) {
  for (PQ3ContactConstraint c = AScene->GetContactManager()->GetFirstContact(); c; c = c->Next)
    if (c->HasFlag(ckColliding)) return true;
  return false;
}

int Q3Awake(TQ3Scene* AScene) {
  int n = 0;
  for (TQ3Body* b = AScene->FirstBody(); b; b = b->GetNextBody())
    if (b->HasFlag(eDynamic) && b->IsAwake()) ++n;
  return n;
}
bool Q3AllAsleep(TQ3Scene* AScene) { return Q3Awake(AScene) == 0; }

TResult RunQ3(int ACount, bool ASleep, bool AAllowSleep = true) {
  rtl::TFakeClockScope clock;
  const int side = PileSide(ACount);
  auto scene = rtl::CreateOwned<TQ3Scene>(0.0f, TPoint3D{0, 9.81f, 0}, false, 10);
  AddBox(scene.get(), {0, 1, 0}, {3.0f * side + 10, 1, 3.0f * side + 10}, eStaticBody);
  for (int i = 0; i < ACount; ++i) AddBox(scene.get(), PilePosition(i, side), {1, 1, 1}, eDynamicBody);
  scene->SetAllowSleep(AAllowSleep);
  scene->SetActive(true);
  scene->Step();  // the first step measures 0 s
  auto step = [&] {
    clock->Advance(kStepMs);
    scene->Step();
  };
  while (!Q3Touching(scene.get())) step();
  for (int i = 0; i < kWarmSteps; ++i) step();
  TResult r;
  r.MsPerStep = TimeSteps(step, r.CpuMsPerStep);
  r.AwakeAfterTimed = Q3Awake(scene.get());
  if (ASleep) {
    int n = 0;
    while (!Q3AllAsleep(scene.get()) && n < kSleepLimit) {
      step();
      ++n;
    }
    r.StepsToSleep = n;
    r.PutToSleep = Q3Awake(scene.get());
    for (TQ3Body* b = scene->FirstBody(); b; b = b->GetNextBody())
      if (b->HasFlag(eDynamic) && b->IsAwake()) b->SetToSleep(true);
    if (Q3AllAsleep(scene.get()))
      r.SleepMsPerStep = TimeMs([&] {
                           for (int i = 0; i < kTimedSteps; ++i) step();
                         }) /
                         kTimedSteps;
  }
  return r;
}

// ---- Bullet ----

btScalar CombinedFriction(const btCollisionObject* A, const btCollisionObject* B) {
  return std::sqrt(A->getFriction() * B->getFriction());
}
btScalar CombinedRestitution(const btCollisionObject* A, const btCollisionObject* B) {
  return std::max(A->getRestitution(), B->getRestitution());
}

struct TBulletWorld {
  btDefaultCollisionConfiguration Config;
  btCollisionDispatcher Dispatcher{&Config};
  btDbvtBroadphase Broadphase;
  btSequentialImpulseConstraintSolver Solver;
  btDiscreteDynamicsWorld World{&Dispatcher, &Broadphase, &Solver, &Config};
  std::vector<std::unique_ptr<btCollisionShape>> Shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> States;
  std::vector<std::unique_ptr<btRigidBody>> Bodies;

  TBulletWorld() {
    gCalculateCombinedFrictionCallback = CombinedFriction;
    gCalculateCombinedRestitutionCallback = CombinedRestitution;
    gDeactivationTime = 0.5f;
    World.setGravity(btVector3(0, 9.81f, 0));
    btContactSolverInfo& info = World.getSolverInfo();
    info.m_numIterations = 10;
    info.m_erp = 0.3f;
    info.m_erp2 = 0.3f;
    info.m_splitImpulse = 0;
    info.m_linearSlop = 0.05f;
    info.m_restitutionVelocityThreshold = 1.0f;
  }
  ~TBulletWorld() {
    for (auto& b : Bodies) World.removeRigidBody(b.get());
  }

  void AddBox(const btVector3& APos, const btVector3& ASize, bool ADynamic) {
    auto shape = std::make_unique<btBoxShape>(ASize * 0.5f);
    const btScalar mass = ADynamic ? ASize.x() * ASize.y() * ASize.z() : 0;
    btVector3 inertia(0, 0, 0);
    if (ADynamic) shape->calculateLocalInertia(mass, inertia);
    btTransform tx;
    tx.setIdentity();
    tx.setOrigin(APos);
    auto state = std::make_unique<btDefaultMotionState>(tx);
    btRigidBody::btRigidBodyConstructionInfo ci(mass, state.get(), shape.get(), inertia);
    ci.m_friction = kFriction;
    ci.m_restitution = kRestitution;
    ci.m_linearDamping = 0;
    ci.m_angularDamping = 0;
    // The engine sleeps below squared speeds of 0.01 and 0.05235988.
    ci.m_linearSleepingThreshold = 0.1f;
    ci.m_angularSleepingThreshold = std::sqrt(0.05235988f);
    auto body = std::make_unique<btRigidBody>(ci);
    World.addRigidBody(body.get());
    Shapes.push_back(std::move(shape));
    States.push_back(std::move(state));
    Bodies.push_back(std::move(body));
  }
  bool Touching() {
    for (int i = 0; i < Dispatcher.getNumManifolds(); ++i)
      if (Dispatcher.getManifoldByIndexInternal(i)->getNumContacts() > 0) return true;
    return false;
  }
  int Awake() const {
    int n = 0;
    for (const auto& b : Bodies)
      if (b->getInvMass() > 0 && b->isActive()) ++n;
    return n;
  }
  bool AllAsleep() const { return Awake() == 0; }
};

TResult RunBullet(int ACount, bool ASleep, bool AAllowSleep = true) {
  auto w = std::make_unique<TBulletWorld>();
  const int side = PileSide(ACount);
  w->AddBox({0, 1, 0}, {3.0f * side + 10, 1, 3.0f * side + 10}, false);
  for (int i = 0; i < ACount; ++i) {
    const TPoint3D p = PilePosition(i, side);
    w->AddBox({p.X, p.Y, p.Z}, {1, 1, 1}, true);
  }
  if (!AAllowSleep)
    for (auto& b : w->Bodies) b->setActivationState(DISABLE_DEACTIVATION);
  auto step = [&] { w->World.stepSimulation(kDt, 0); };
  step();
  while (!w->Touching()) step();
  for (int i = 0; i < kWarmSteps; ++i) step();
  TResult r;
  r.MsPerStep = TimeSteps(step, r.CpuMsPerStep);
  r.AwakeAfterTimed = w->Awake();
  if (ASleep) {
    int n = 0;
    while (!w->AllAsleep() && n < kSleepLimit) {
      step();
      ++n;
    }
    r.StepsToSleep = n;
    r.PutToSleep = w->Awake();
    for (auto& b : w->Bodies)
      if (b->getInvMass() > 0 && b->isActive()) {
        b->setLinearVelocity(btVector3(0, 0, 0));
        b->setAngularVelocity(btVector3(0, 0, 0));
        b->setActivationState(ISLAND_SLEEPING);
      }
    if (w->AllAsleep())
      r.SleepMsPerStep = TimeMs([&] {
                           for (int i = 0; i < kTimedSteps; ++i) step();
                         }) /
                         kTimedSteps;
  }
  return r;
}

// ---- Benchmarks ----

// Range 1 = 0: neither world lets bodies sleep, so both solve the whole pile every step.
void BM_PileBesideBullet(benchmark::State& state) {
  const int count = int(state.range(0));
  const bool sleep = state.range(1) != 0;
  TResult q3, bt;
  std::string ratios;
  const TLoad load;
  for (auto _ : state) {
    std::vector<TResult> q3Runs, btRuns;
    for (int run = 0; run < kRuns; ++run) {
      q3Runs.push_back(InChild([count, sleep] { return RunQ3(count, false, sleep); }));
      btRuns.push_back(InChild([count, sleep] { return RunBullet(count, false, sleep); }));
      char text[32];
      std::snprintf(text, sizeof(text), "%s%.2f", run ? ", " : "",
                    btRuns.back().MsPerStep > 0 ? q3Runs.back().MsPerStep / btRuns.back().MsPerStep : 0);
      ratios += text;
    }
    q3 = Median(q3Runs);
    bt = Median(btRuns);
    state.SetIterationTime(q3.MsPerStep / 1000.0);
  }
  state.counters["q3_ms"] = q3.MsPerStep;
  state.counters["bullet_ms"] = bt.MsPerStep;
  state.counters["time_ratio"] = bt.MsPerStep > 0 ? q3.MsPerStep / bt.MsPerStep : 0;
  state.counters["q3_cpu_ms"] = q3.CpuMsPerStep;
  state.counters["bullet_cpu_ms"] = bt.CpuMsPerStep;
  state.counters["cpu_ratio"] = bt.CpuMsPerStep > 0 ? q3.CpuMsPerStep / bt.CpuMsPerStep : 0;
  state.counters["q3_MiB"] = q3.PeakMiB;
  state.counters["bullet_MiB"] = bt.PeakMiB;
  state.counters["mem_ratio"] = bt.PeakMiB > 0 ? q3.PeakMiB / bt.PeakMiB : 0;
  state.counters["q3_awake"] = q3.AwakeAfterTimed;
  state.counters["bullet_awake"] = bt.AwakeAfterTimed;
  std::printf("pile of %d%s%s: %.3f ms per step against Bullet's %.3f (%.2fx), CPU %.3f ms against %.3f (%.2fx), "
              "peak %.1f MiB against %.1f (%.2fx); awake after the timed steps %d and %d\n",
              count, sleep ? "" : " (no sleeping)", load.Children.empty() ? "" : " beside the load", q3.MsPerStep,
              bt.MsPerStep, state.counters["time_ratio"].value,
              q3.CpuMsPerStep, bt.CpuMsPerStep, state.counters["cpu_ratio"].value, q3.PeakMiB, bt.PeakMiB,
              state.counters["mem_ratio"].value, q3.AwakeAfterTimed, bt.AwakeAfterTimed);
  std::printf("  (medians of %d runs of each, taken in turn; time ratios run by run: %s)\n", kRuns, ratios.c_str());
  std::fflush(stdout);
}
BENCHMARK(BM_PileBesideBullet)
    ->ArgsProduct({{100, 1000, 5000}, {1, 0}})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same pile once every box sleeps, against its own awake step.
void BM_SleepingPile(benchmark::State& state) {
  const int count = int(state.range(0));
  TResult q3, bt;
  for (auto _ : state) {
    q3 = InChild([count] { return RunQ3(count, true); });
    bt = InChild([count] { return RunBullet(count, true); });
    state.SetIterationTime(std::max(q3.SleepMsPerStep, 0.0) / 1000.0);
  }
  state.counters["q3_awake_ms"] = q3.MsPerStep;
  state.counters["q3_asleep_ms"] = q3.SleepMsPerStep;
  state.counters["q3_steps_to_sleep"] = q3.StepsToSleep;
  state.counters["asleep_ratio"] = q3.MsPerStep > 0 && q3.SleepMsPerStep >= 0 ? q3.SleepMsPerStep / q3.MsPerStep : -1;
  state.counters["bullet_asleep_ms"] = bt.SleepMsPerStep;
  state.counters["q3_put_to_sleep"] = q3.PutToSleep;
  std::printf("sleeping pile of %d: %.3f ms per step asleep (after %d steps, %d put to sleep) against %.3f awake "
              "(%.3fx); Bullet %.3f asleep (%d put to sleep)\n",
              count, q3.SleepMsPerStep, q3.StepsToSleep, q3.PutToSleep, q3.MsPerStep,
              state.counters["asleep_ratio"].value, bt.SleepMsPerStep, bt.PutToSleep);
  std::fflush(stdout);
}
BENCHMARK(BM_SleepingPile)->Arg(1000)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// What the step's workers cost while they wait for the next call: ten calls, each followed by
// 10 ms in which the calling thread sleeps, after plain calls (0), in a busy stretch (1) and
// resting in one (2). Reported is the workers' CPU time over those 100 ms (the process's less
// the calling thread's): spinning through the waits would take most of the 100 ms a worker.
void BM_WaitingWorkersCpu(benchmark::State& state) {
  const int mode = int(state.range(0));
  TQ3Workers workers;
  if (workers.WorkerCount() == 0) {
    state.SkipWithError("one processor: no workers");
    return;
  }
  std::atomic<size_t> done{0};
  const auto call = [&] {
    workers.For(4096, 16, [&](size_t ABegin, size_t AEnd, size_t) { done += AEnd - ABegin; });
  };
  call();  // starts them
  double workersMs = 0;
  for (auto _ : state) {
    if (mode != 0) workers.BeginBusy();
    if (mode == 2) workers.Rest();
    const double process0 = CpuMs(), own0 = ThreadCpuMs();
    for (int round = 0; round < 10; ++round) {
      call();
      if (mode == 2) workers.Rest();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    workersMs = (CpuMs() - process0) - (ThreadCpuMs() - own0);
    workers.EndBusy();
    state.SetIterationTime(workersMs / 1000.0);
  }
  state.counters["workers"] = double(workers.WorkerCount());
  state.counters["workers_cpu_ms"] = workersMs;
  std::printf("%zu waiting workers %s: %.2f ms of CPU over ten calls and 100 ms of waiting\n", workers.WorkerCount(),
              mode == 0 ? "after calls" : mode == 1 ? "in a busy stretch" : "resting", workersMs);
  std::fflush(stdout);
}
BENCHMARK(BM_WaitingWorkersCpu)->DenseRange(0, 2)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
