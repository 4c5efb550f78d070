// Skills: leveling up with hand-over of activation, the level formulas, the leveling thread
// on a fake clock (results applied on the main thread), and the "skillsystem" XML file.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "Norvale.Utils.SkillSystem.h"
#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Random.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"

using namespace Norvale;
using I = TNorvaleSkillLevelInterpolation;

namespace {

// Each test gets its own skill system on a fake clock. The system's leveling thread sleeps on that
// clock between passes and hands its results to the main thread, so the test drives it by
// advancing the clock and running the queued work.
class SkillSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread is marked as the main thread, so work the leveling thread queues for it is
    // run here by CheckSynchronize. Settle then waits until the new system's thread first sleeps.
    rtl::SetMainThreadId();
    Settle();
  }
  void TearDown() override {
    // The system is freed while the fake clock scope still exists. The CheckSynchronize call
    // afterwards runs anything still queued for the main thread.
    FSystem.reset();
    rtl::CheckSynchronize();
  }

  // Runs on the main thread what the leveling thread hands over until the thread (and any
  // other) sleeps on the clock again: the end of one pass.
  void Settle(int ASleepers = 1) {
    // Waits up to 200000 rounds of 50 µs, about 10 s, for two things: at least ASleepers threads
    // asleep on the fake clock and nothing left queued. Queued work is run on each round, since a
    // thread waiting on the main thread never goes back to sleep.
    for (int i = 0; i < 200000; ++i) {
      rtl::CheckSynchronize();
      if (FClock->Sleepers() >= ASleepers && rtl::PendingSynchronizeCount() == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    FAIL() << "the leveling thread did not come back to its pause";
  }
  // The next pass of the leveling thread, AMs later.
  void Pass(rtl::Int64 AMs = 500) {
    // Advancing the clock wakes every sleeping leveling thread. FSleepers must equal the number of
    // live systems, since each has its own thread. Too low a count can return before a thread's
    // pass ends, and too high a count runs out the wait and fails.
    FClock->Advance(AMs);
    Settle(FSleepers);
  }

  TNorvaleSkill* NewSkill(TNorvaleSkillSystem* ASystem = nullptr) {
    TNorvaleSkillSystem* system = ASystem ? ASystem : FSystem.get();
    // Uses the first existing group, or adds one when the system has none, so repeated calls put
    // skills side by side in group 0.
    TNorvaleSkillGroup* group = system->Groups()->Count() ? system->Groups()->Items(0) : system->AddGroup();
    return group->AddSkill();
  }

  std::string Saved(TNorvaleSkillSystem* ASystem = nullptr) {
    rtl::TStringStream stream;
    (ASystem ? ASystem : FSystem.get())->SaveToStream(&stream);
    return stream.DataString();
  }
  void Load(TNorvaleSkillSystem* ASystem, const std::string& AText) {
    rtl::TStringStream stream(AText);
    ASystem->LoadFromStream(&stream);
  }

  // The clock is declared before the system, so the fake clock is in place when the system's
  // thread starts and, with members destroyed in reverse order, outlives it.
  rtl::TFakeClockScope FClock;
  int FSleepers = 1;
  rtl::TOwned<TNorvaleSkillSystem> FSystem{rtl::Create<TNorvaleSkillSystem>(nullptr)};
};

// --- Leveling up -----------------------------------------------------------------------------

TEST_F(SkillSystemTest, NewSkillMakesAProcessToLevelOne) {
  // A fresh skill starts at level 0 with value 1. Its display name defaults to "TNorvaleSkill",
  // and the component names carry the prefixes "Skill-", "Group-" and "SkillSystem_".
  TNorvaleSkill* skill = NewSkill();
  EXPECT_EQ(skill->Level(), 0);
  EXPECT_EQ(skill->Value(), 1.0f);
  EXPECT_EQ(skill->DisplayName(), "TNorvaleSkill");
  EXPECT_EQ(skill->GetName().substr(0, 6), "Skill-");
  EXPECT_EQ(skill->Group()->GetName().substr(0, 6), "Group-");
  EXPECT_EQ(FSystem->Name().substr(0, 12), "SkillSystem_");
  // The default process goes to level 1 with new value 1 over 1000 ms and has no destination. It
  // is not started until the thread's next pass.
  TNorvaleSkillProcess* process = skill->StartLevelingUp();
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->ToLevel(), 1);
  EXPECT_EQ(process->NewValue(), 1.0f);
  EXPECT_EQ(process->Destination(), nullptr);
  EXPECT_EQ(process->TotalTime(), 1000);
  EXPECT_FALSE(process->IsStarted());
}

TEST_F(SkillSystemTest, HandOverOfActivation) {
  struct Case {
    const char* Name;
    int MaxLevel, Level;
    bool DestEnabled;
    bool ExpectProcess;
    int ToLevel;
  };
  // A skill at its maximum level (0 at 0, or 3 at 3) with an enabled child gets no process.
  // Instead it hands activation to the child and keeps its level. If the child is disabled,
  // leveling goes past the maximum, from 3 to 4. Below the maximum, a process is made with the
  // child as destination. A negative maximum sets no cap.
  const Case cases[] = {
      {"max 0, enabled child", 0, 0, true, false, 0},
      {"max 0, disabled child", 0, 0, false, true, 1},
      {"max 3 at 3, enabled", 3, 3, true, false, 0},
      {"max 3 at 3, disabled", 3, 3, false, true, 4},
      {"max 3 at 2, enabled", 3, 2, true, true, 3},
      {"negative max never ends", -1, 7, true, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TNorvaleSkill* skill = NewSkill();
    skill->SetActivated(true);
    skill->SetMaxLevel(c.MaxLevel);
    skill->SetLevel(c.Level);
    TNorvaleSkill* child = skill->AddSkill();
    child->SetEnabled(c.DestEnabled);
    TNorvaleSkillProcess* process = skill->StartLevelingUp();
    EXPECT_EQ(process != nullptr, c.ExpectProcess);
    if (process) {
      EXPECT_EQ(process->ToLevel(), c.ToLevel);
      // In every case that makes a process, the destination is the added child even though none
      // was passed to StartLevelingUp.
      EXPECT_EQ(process->Destination(), child);
      EXPECT_TRUE(skill->Activated());
    } else {
      EXPECT_FALSE(skill->Activated());
      EXPECT_TRUE(child->Activated());
      EXPECT_EQ(skill->Level(), c.Level);
    }
  }
}

TEST_F(SkillSystemTest, ComputeLevelValue) {
  struct Case {
    I Interpolation;
    int Level;
    float Expected;
  };
  // The cases use factor 3 and value 1 at level 2, so level × factor is 6. Linear gives 6 + 1 = 7,
  // while the logarithmic and exponential cases use only 6: log2(6), exp(6) and exp(6) − 1.
  // Logarithmic at level 0 is log2(0), which is minus infinity.
  const Case cases[] = {
      {I::LinearInterpolation, 2, 7.0f},
      {I::LogarithmicInterpolation, 2, static_cast<float>(std::log2(6.0L))},
      {I::ExponentialInterpolation, 2, static_cast<float>(std::exp(6.0L))},
      {I::ExponentialMinus1Interpolation, 2, static_cast<float>(std::exp(6.0L) - 1)},
      {I::LogarithmicInterpolation, 0, -std::numeric_limits<float>::infinity()},
  };
  TNorvaleSkill* skill = NewSkill();
  for (const Case& c : cases) {
    skill->SetInterpolation(c.Interpolation);
    EXPECT_EQ(skill->ComputeLevelValue(c.Level, 3.0f, 1.0f), c.Expected) << static_cast<int>(c.Interpolation);
  }
  skill->SetInterpolation(I::LogarithmicInterpolation);
  // log2(6) is about 2.585, the value the logarithmic case checks against with a tolerance.
  EXPECT_NEAR(skill->ComputeLevelValue(2, 3.0f, 1.0f), 2.585f, 1e-3f);
}

TEST_F(SkillSystemTest, SearchesAndActivatedSkills) {
  TNorvaleSkillGroup* group = FSystem->AddGroup();
  TNorvaleSkill* a = group->AddSkill();
  TNorvaleSkill* b = group->AddSkill();
  TNorvaleSkill* child = a->AddSkill();
  // Name searches match the display name, not the component name, and return the first match, a.
  // FindSkillByGUID looks only at a group's direct skills, so it misses the child, while
  // FindSkillInTree also searches below them.
  EXPECT_EQ(group->FindSkillByName("TNorvaleSkill"), a);
  EXPECT_EQ(group->FindSkillByName(a->GetName()), nullptr);
  EXPECT_EQ(FSystem->FindSkillByGUID(b->GUID()), b);
  EXPECT_EQ(FSystem->FindSkillByGUID(child->GUID()), nullptr);
  EXPECT_EQ(FSystem->FindSkillInTree(child->GUID()), child);
  a->SetActivated(true);
  b->SetActivated(true);
  std::unique_ptr<TNorvaleActivatedSkills> map;
  // The activated skills are keyed by display name. a and b share one name, so the map holds a
  // single entry, and b, activated later, is the one kept.
  group->GetActivatedSkills(map);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Count(), 1);
  TNorvaleSkill* found = nullptr;
  EXPECT_TRUE(map->TryGetValue("TNorvaleSkill", found));
  EXPECT_EQ(found, b);
}

TEST_F(SkillSystemTest, NameTakenByTheOwnerIsDrawnAgain) {
  // The first name the generator will draw is taken already.
  rtl::RandSeed(1234);
  const std::string first = "SkillSystem_" + std::to_string(rtl::Random(10000));
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  rtl::Create<rtl::TComponent>(owner.get())->SetName(first);
  rtl::RandSeed(1234);
  auto* system = rtl::Create<TNorvaleSkillSystem>(owner.get());
  EXPECT_NE(system->Name(), first);
  EXPECT_EQ(system->Name().rfind("SkillSystem_", 0), 0u);
  // Randomize restores an unseeded generator for later tests. The owner's system has a second
  // leveling thread, so two sleepers are awaited. Resetting owner frees that system while the
  // clock scope is still alive.
  rtl::Randomize();
  FSleepers = 2;
  Settle(2);
  owner.reset();
}

// --- The leveling thread ---------------------------------------------------------------------

TEST_F(SkillSystemTest, ProcessAppliesOnTheSecondPassAfterItStarted) {
  TNorvaleSkill* skill = NewSkill();
  TNorvaleSkillProcess* process = skill->StartLevelingUp();
  ASSERT_NE(process, nullptr);
  // The process is started on the thread's first pass, not at StartLevelingUp, and its elapsed
  // time counts from that pass. After 500 ms it is half done. At 1000 ms it is applied and removed
  // from the list.
  Pass();  // starts it
  EXPECT_EQ(skill->Level(), 0);
  Pass();  // 500 ms of 1000
  EXPECT_EQ(skill->Level(), 0);
  Pass();  // 1000 ms: applied
  EXPECT_EQ(skill->Level(), 1);
  EXPECT_EQ(skill->Value(), 1.0f);
  // The process list is shared with the leveling thread and is read only under its lock.
  rtl::TThreadListLock lock(FSystem->Leveling()->Processes());
  EXPECT_EQ(lock.List().Count(), 0);
}

TEST_F(SkillSystemTest, TwoProcessesBothApplyTheLaterFinishingLast) {
  TNorvaleSkill* skill = NewSkill();
  // Both processes start on the first pass. The 1000 ms one applies on the third pass with value
  // 1, while the 2000 ms one needs two more passes. It then sets value 5 and level 1 even though
  // the level was reset to 0 in between.
  ASSERT_NE(skill->StartLevelingUp(), nullptr);  // value 0 * 1 + 1
  skill->SetValue(5.0f);
  skill->SetLevelingTime(2000);
  ASSERT_NE(skill->StartLevelingUp(), nullptr);  // value 0 * 1 + 5
  Pass();
  Pass();
  Pass();
  EXPECT_EQ(skill->Value(), 1.0f);
  EXPECT_EQ(skill->Level(), 1);
  skill->SetLevel(0);
  Pass();
  Pass();
  EXPECT_EQ(skill->Value(), 5.0f);
  EXPECT_EQ(skill->Level(), 1);
}

TEST_F(SkillSystemTest, DestroyWithPendingProcessesAppliesNone) {
  // The destination lives in another system, so whether a process applied can be seen after
  // the first one is gone.
  rtl::TOwned<TNorvaleSkillSystem> other(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  TNorvaleSkill* dest = NewSkill(other.get());
  TNorvaleSkill* pending = NewSkill();
  pending->SetMaxLevel(1);
  ASSERT_NE(pending->StartLevelingUp(dest), nullptr);
  TNorvaleSkill* due = FSystem->Groups()->Items(0)->AddSkill();
  due->SetMaxLevel(1);
  due->SetLevelingTime(500);
  ASSERT_NE(due->StartLevelingUp(dest), nullptr);
  Pass();  // both start
  // The next pass hands "due" over to the main thread; it is left queued.
  FClock->Advance(500);
  // Waits for the handed-over work without calling CheckSynchronize, so it stays queued when the
  // system is destroyed.
  for (int i = 0; i < 200000 && rtl::PendingSynchronizeCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  ASSERT_GE(rtl::PendingSynchronizeCount(), 1);
  const rtl::Int64 now = FClock->Milliseconds();
  FSystem.reset();
  // The clock has not moved, so destroying the system does not wait on fake time. The destination
  // staying inactive is how the test sees that neither process, the queued one or the unfinished
  // one, was applied.
  EXPECT_EQ(FClock->Milliseconds(), now);
  EXPECT_FALSE(dest->Activated());
  other.reset();
}

TEST_F(SkillSystemTest, FreeingASkillDropsItsProcesses) {
  struct Case {
    const char* Name;
    bool FreeDestination;
    bool WhileHeld;  // the thread already waits for the main thread with it
    bool InOtherSystem = false;  // the destination's own system is freed, with it
  };
  // A case frees either the leveling skill or its destination, while the process is still in the
  // list or while the thread already waits on the main thread with it. In every case the list ends
  // up empty, and a freed destination leaves the skill at level 0.
  const Case cases[] = {
      {"skill, in the list", false, false},
      {"skill, held by the thread", false, true},
      {"destination, in the list", true, false},
      {"destination, held by the thread", true, true},
      // (Held by the thread, it is applied while the other system waits for its own thread,
      // before the destination goes.)
      {"destination of another system, in the list", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TNorvaleSkillSystem> other;
    if (c.InOtherSystem) {
      other.reset(rtl::Create<TNorvaleSkillSystem>(nullptr));
      // The other system's thread must also be asleep before the process is set up.
      Settle(2);
    }
    TNorvaleSkillGroup* keep = FSystem->AddGroup();
    TNorvaleSkillGroup* doomed = (c.InOtherSystem ? other.get() : FSystem.get())->AddGroup();
    TNorvaleSkill* skill = (c.FreeDestination ? keep : doomed)->AddSkill();
    TNorvaleSkill* dest = (c.FreeDestination ? doomed : keep)->AddSkill();
    skill->SetMaxLevel(1);
    skill->SetLevelingTime(500);
    ASSERT_NE(skill->StartLevelingUp(dest), nullptr);
    // Set before Pass, so that both threads finish their pass when another system exists.
    FSleepers = c.InOtherSystem ? 2 : 1;
    Pass();
    if (c.WhileHeld) {
      FClock->Advance(500);
      for (int i = 0; i < 200000 && rtl::PendingSynchronizeCount() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      ASSERT_GE(rtl::PendingSynchronizeCount(), 1);
    }
    if (c.InOtherSystem)
      other.reset();
    else
      FSystem->RemoveGroup(doomed);
    // Back to one sleeper, since any other system is gone by now.
    FSleepers = 1;
    // With the process held, Settle runs the queued work without advancing the clock. Otherwise a
    // further pass lets the thread see that the skill or destination is gone.
    if (c.WhileHeld)
      Settle();
    else
      Pass();
    {
      rtl::TThreadListLock lock(FSystem->Leveling()->Processes());
      EXPECT_EQ(lock.List().Count(), 0);
    }
    if (c.FreeDestination) {
      EXPECT_EQ(skill->Level(), 0);
    }
    // Removes the kept group, so each case starts with no groups left over from the one before.
    FSystem->RemoveGroup(keep);
  }
}

// --- The skill file --------------------------------------------------------------------------

TEST_F(SkillSystemTest, SaveAndLoadKeepTheTree) {
  // Two processes are saved: skill to child over 1500 ms, and child to grandchild, with the
  // child's maximum making room for it. After they start, 300 ms pass, so the file records
  // progress="300". A float position 0.1 is written with 15 digits, and the interpolation is
  // written by its name.
  FSystem->SetLanguage(2);
  FSystem->SetPosition({0.1f, -2.5f});
  TNorvaleSkillGroup* group = FSystem->AddGroup();
  group->SetIcon(4);
  group->SetPosition({1.5f, 2.25f});
  group->SetNameByCode("en-us", "Magic");
  TNorvaleSkill* skill = group->AddSkill();
  skill->SetEnabled(false);
  skill->SetActivated(true);
  skill->SetValue(0.5f);
  skill->SetFactor(3.0f);
  skill->SetInterpolation(I::ExponentialMinus1Interpolation);
  skill->SetLevel(2);
  skill->SetMaxLevel(5);
  skill->SetLevelingTime(1500);
  skill->SetData(rtl::TValue::From<rtl::Integer>(42));
  skill->SetPosition({0.1f, 0});
  TNorvaleSkill* child = skill->AddSkill();
  TNorvaleSkill* grandChild = child->AddSkill();
  child->SetMaxLevel(3);
  ASSERT_NE(skill->StartLevelingUp(child), nullptr);
  ASSERT_NE(child->StartLevelingUp(), nullptr);  // on a child skill, to a grandchild
  Pass();
  FClock->Advance(300);
  const std::string text = Saved();
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>");
  EXPECT_NE(text.find("position=\"0.100000001490116;0\""), std::string::npos) << text;
  EXPECT_NE(text.find("progress=\"300\""), std::string::npos) << text;
  EXPECT_NE(text.find("<interpolation>ExponentialMinus1Interpolation</interpolation>"), std::string::npos) << text;
  EXPECT_NE(text.find("id=\"TNorvaleSkill\""), std::string::npos);
  EXPECT_NE(text.find("guid=\"" + rtl::GUIDToString(skill->GUID()) + "\""), std::string::npos);

  // The copy adds a second leveling thread, so two sleepers are awaited before loading.
  rtl::TOwned<TNorvaleSkillSystem> copy(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  Load(copy.get(), text);
  // Loading adopts the saved system name, and the names for other languages survive as well as the
  // one set.
  EXPECT_EQ(copy->Name(), FSystem->Name());
  EXPECT_EQ(copy->Language(), 2);
  EXPECT_EQ(copy->Position().X, 0.1f);
  EXPECT_EQ(copy->Position().Y, -2.5f);
  ASSERT_EQ(copy->Groups()->Count(), 1);
  TNorvaleSkillGroup* g = copy->Groups()->Items(0);
  EXPECT_EQ(g->GUID(), group->GUID());
  EXPECT_EQ(g->Icon(), 4);
  EXPECT_EQ(g->Position().X, 1.5f);
  EXPECT_EQ(g->GetNameByCode("en-us"), "Magic");
  EXPECT_EQ(g->GetNameByCode("de-de"), group->GetNameByCode("de-de"));
  ASSERT_EQ(g->Skills()->Count(), 1);
  TNorvaleSkill* s = g->Skills()->Items(0);
  EXPECT_EQ(s->GUID(), skill->GUID());
  EXPECT_FALSE(s->Enabled());
  EXPECT_TRUE(s->Activated());
  EXPECT_EQ(s->Value(), 0.5f);
  EXPECT_EQ(s->Factor(), 3.0f);
  EXPECT_EQ(s->Interpolation(), I::ExponentialMinus1Interpolation);
  EXPECT_EQ(s->Level(), 2);
  EXPECT_EQ(s->MaxLevel(), 5);
  EXPECT_EQ(s->LevelingTime(), 1500);
  EXPECT_EQ(s->Data().AsType<rtl::Integer>(), 42);
  EXPECT_EQ(s->Position().X, 0.1f);
  ASSERT_EQ(s->Skills()->Count(), 1);
  EXPECT_EQ(s->Skills()->Items(0)->GUID(), child->GUID());
  EXPECT_EQ(s->Skills()->Items(0)->Skills()->Items(0)->GUID(), grandChild->GUID());
  {
    // Processes come back in saved order and are bound to the loaded skills by GUID. The start
    // time is set back by the saved progress, so the elapsed time against the same clock is again
    // 300.
    rtl::TThreadListLock lock(copy->Leveling()->Processes());
    ASSERT_EQ(lock.List().Count(), 2);
    EXPECT_EQ(lock.List()[0]->Skill(), s);
    EXPECT_EQ(lock.List()[0]->Destination(), s->Skills()->Items(0));
    EXPECT_EQ(lock.List()[0]->TotalTime(), 1500);
    EXPECT_EQ(lock.List()[1]->Skill(), s->Skills()->Items(0));
    EXPECT_EQ(FClock->Milliseconds() - lock.List()[1]->StartTime(), 300);
  }
  copy.reset();
}

TEST_F(SkillSystemTest, EmptyDataComesBackAsText) {
  NewSkill();
  rtl::TOwned<TNorvaleSkillSystem> copy(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  Load(copy.get(), Saved());
  // Empty data is saved and read back as a value whose text is "(empty)", not as an empty value.
  EXPECT_EQ(copy->Groups()->Items(0)->Skills()->Items(0)->Data().ToString(), "(empty)");
  copy.reset();
}

TEST_F(SkillSystemTest, ResumedProcessAppliesAfterItsRemainingTime) {
  TNorvaleSkill* skill = NewSkill();
  ASSERT_NE(skill->StartLevelingUp(), nullptr);
  const std::string guid = rtl::GUIDToString(skill->GUID());
  // A process not yet started has spent nothing, so no progress attribute is written for it.
  EXPECT_EQ(Saved().find("progress="), std::string::npos) << "a process not yet started has spent nothing";
  struct Case {
    const char* Progress;
    int PassesUntilApplied;  // passes after the one 200 ms after loading
  };
  for (const Case& c : {Case{"800", 0}, Case{"700", 1}}) {
    SCOPED_TRACE(c.Progress);
    // Each case clears the processes and resets the level, so the earlier case's result does not
    // carry over.
    FSystem->Leveling()->ClearProcesses();
    skill->SetLevel(0);
    // Loaded 300 ms into the thread's pause, so its next pass comes 200 ms after loading.
    FClock->Advance(300);
    // The loaded start time is the current time minus progress. The thread's next pass comes 200
    // ms later, so 800 + 200 reaches 1000 at once, while 700 + 200 = 900 needs one more pass. The
    // new value 9 comes from the file.
    Load(FSystem.get(), std::string("<?xml version=\"1.0\"?><skillsystem id=\"S\"><processes><process skill=\"") +
                            guid + "\" to-level=\"1\" new-value=\"9\" total-time=\"1000\" progress=\"" +
                            c.Progress + "\" /></processes></skillsystem>");
    Pass(200);
    for (int k = 0; k < c.PassesUntilApplied; ++k) {
      EXPECT_EQ(skill->Level(), 0);
      Pass();
    }
    EXPECT_EQ(skill->Level(), 1);
    EXPECT_EQ(skill->Value(), 9.0f);
  }
}

// Progress is clamped to the range 0 to total-time: -50 gives 0, while 5000 and 2000000000 give
// 1000. No pass runs, so only the start time set at load is checked.
TEST_F(SkillSystemTest, ProgressIsClamped) {
  TNorvaleSkill* skill = NewSkill();
  const std::string guid = rtl::GUIDToString(skill->GUID());
  struct Case {
    const char* Progress;
    rtl::Int64 Spent;
  };
  const Case cases[] = {{"-50", 0}, {"5000", 1000}, {"2000000000", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Progress);
    FSystem->Leveling()->ClearProcesses();
    Load(FSystem.get(), std::string("<?xml version=\"1.0\"?><skillsystem id=\"S\"><processes><process skill=\"") + guid +
                            "\" to-level=\"1\" new-value=\"1\" total-time=\"1000\" progress=\"" + c.Progress +
                            "\" /></processes></skillsystem>");
    rtl::TThreadListLock lock(FSystem->Leveling()->Processes());
    ASSERT_EQ(lock.List().Count(), 1);
    EXPECT_EQ(FClock->Milliseconds() - lock.List()[0]->StartTime(), c.Spent);
  }
}

TEST_F(SkillSystemTest, ReadingValues) {
  const auto loadSkill = [&](const std::string& ASkillBody, const std::string& AAttributes = "") {
    // Each load first clears the groups, so Items(0) is the skill just loaded, since loading adds
    // groups.
    FSystem->Groups()->Clear();
    Load(FSystem.get(), "<?xml version=\"1.0\"?><skillsystem id=\"S\"><groups><group><skills><skill " + AAttributes +
                            ">" + ASkillBody + "</skill></skills></group></groups></skillsystem>");
    return FSystem->Groups()->Items(0)->Skills()->Items(0);
  };
  struct Pos {
    const char* Text;
    float X, Y;
  };
  // A position needs two parts separated by ";". A single part or three parts give 0,0. In "a;2"
  // each part is read alone, the unreadable one as 0.
  for (const Pos& p : {Pos{"3.5;-2", 3.5f, -2}, Pos{"3.5", 0, 0}, Pos{"a;2", 0, 2}, Pos{"1;2;3", 0, 0}}) {
    SCOPED_TRACE(p.Text);
    TNorvaleSkill* skill = loadSkill("", std::string("position=\"") + p.Text + "\"");
    EXPECT_EQ(skill->Position().X, p.X);
    EXPECT_EQ(skill->Position().Y, p.Y);
  }
  // "Activated" and "True" are read in this casing, and the interpolation name is matched ignoring
  // case. The "Name" element does not replace the en-us name, which still starts with "Skill-".
  TNorvaleSkill* skill = loadSkill("<Activated>True</Activated><Name><lang id=\"en-us\">X</lang></Name>"
                                   "<interpolation>exponentialinterpolation</interpolation>");
  EXPECT_TRUE(skill->Activated());
  EXPECT_EQ(skill->GetNameByCode("en-us").substr(0, 6), "Skill-");
  EXPECT_EQ(skill->Interpolation(), I::ExponentialInterpolation);
  // An unknown interpolation name falls back to linear.
  EXPECT_EQ(loadSkill("<interpolation>cubic</interpolation>")->Interpolation(), I::LinearInterpolation);
  // "-INF" and "NAN" are read as float infinity and NaN.
  skill = loadSkill("<value>-INF</value><factor>NAN</factor>");
  EXPECT_EQ(skill->Value(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(skill->Factor()));
  // Unreadable text raises an error rather than being skipped: a non-numeric level raises
  // EInvalidCast and a malformed GUID raises EConvertError.
  EXPECT_THROW(loadSkill("<level>abc</level>"), rtl::EInvalidCast);
  EXPECT_THROW(loadSkill("", "guid=\"{nope}\""), rtl::EConvertError);
}

TEST_F(SkillSystemTest, InfiniteValueRoundTrips) {
  TNorvaleSkill* skill = NewSkill();
  skill->SetInterpolation(I::LogarithmicInterpolation);
  // Logarithmic interpolation at level 0 gives minus infinity, which must survive saving and
  // loading.
  skill->SetValue(skill->ComputeLevelValue(0, 1, 1));
  rtl::TOwned<TNorvaleSkillSystem> copy(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  Load(copy.get(), Saved());
  EXPECT_EQ(copy->Groups()->Items(0)->Skills()->Items(0)->Value(), -std::numeric_limits<float>::infinity());
  copy.reset();
}

TEST_F(SkillSystemTest, LoadingTwiceDoublesTheGroups) {
  NewSkill();
  const std::string text = Saved();
  rtl::TOwned<TNorvaleSkillSystem> copy(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  // Loading does not clear the system. A second load adds the groups again with the same GUIDs, so
  // two groups end up sharing one GUID.
  Load(copy.get(), text);
  Load(copy.get(), text);
  ASSERT_EQ(copy->Groups()->Count(), 2);
  EXPECT_EQ(copy->Groups()->Items(0)->GUID(), copy->Groups()->Items(1)->GUID());
  EXPECT_EQ(copy->Groups()->Items(1)->GUID(), FSystem->Groups()->Items(0)->GUID());
  copy.reset();
}

TEST_F(SkillSystemTest, LoadFailures) {
  struct Case {
    std::string Text;
    std::string Message;
  };
  const std::string unknown = "{00000000-0000-0000-0000-000000000001}";
  TNorvaleSkill* skill = NewSkill();
  const std::string known = rtl::GUIDToString(skill->GUID());
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><other />", "root node \"skillsystem\" not found!"},
      {"<?xml version=\"1.0\"?><skillsystem id=\"S\" />", "skill groups not found!"},
      {"<?xml version=\"1.0\"?><skillsystem id=\"S\"><processes><process skill=\"" + unknown +
           "\" /></processes></skillsystem>",
       "failed to load leveling process - skill not found"},
      {"<?xml version=\"1.0\"?><skillsystem id=\"S\"><processes><process skill=\"" + known + "\" dest=\"" + unknown +
           "\" /></processes></skillsystem>",
       "failed to load leveling process - destination not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    try {
      // Each bad file must raise an rtl::Exception with exactly the expected message. Getting past
      // Load at all counts as a failure.
      Load(FSystem.get(), c.Text);
      ADD_FAILURE() << "no failure";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  // A comment before the top element is passed over.
  Load(FSystem.get(), "<?xml version=\"1.0\"?><!-- note --><skillsystem id=\"S\"><language>3</language></skillsystem>");
  EXPECT_EQ(FSystem->Language(), 3);
  // So is a missing header, as hand-written files often have it.
  Load(FSystem.get(), "<!-- note --><skillsystem id=\"S\"><language>4</language></skillsystem>");
  EXPECT_EQ(FSystem->Language(), 4);
}

TEST_F(SkillSystemTest, IndependentReaderAcceptsTheFile) {
  // The test is skipped when xmllint cannot be found. Otherwise xmllint --noout exiting with 0
  // shows that the saved file is well-formed XML.
  if (std::system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  TNorvaleSkill* skill = NewSkill();
  skill->AddSkill();
  skill->SetMaxLevel(2);
  ASSERT_NE(skill->StartLevelingUp(), nullptr);
  Pass();
  const std::string path = (std::filesystem::temp_directory_path() / "norvale_skills_test.xml").string();
  FSystem->SaveToFile(path);
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
  rtl::TOwned<TNorvaleSkillSystem> copy(rtl::Create<TNorvaleSkillSystem>(nullptr));
  FSleepers = 2;
  Settle(2);
  copy->LoadFromFile(path);
  EXPECT_EQ(copy->Groups()->Count(), 1);
  // Loading a path that does not exist raises nothing and leaves the single loaded group in place.
  copy->LoadFromFile(path + ".missing");
  EXPECT_EQ(copy->Groups()->Count(), 1);
  std::filesystem::remove(path);
  copy.reset();
}

}  // namespace
