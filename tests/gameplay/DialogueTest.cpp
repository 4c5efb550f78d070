// Dialogues: running items with display times on the fake clock, references, skips,
// pauses, events, characters, and the "dialogues" XML file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Norvale.Utils.Dialogue.Reader.h"
#include "Norvale.Utils.Dialogue.System.h"
#include "Norvale.Utils.Dialogue.Writer.h"
#include "fmx/Platform.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"
#include "rtl/Streams.h"

using namespace Norvale;
using K = TNorvaleDialogueItemKind;
using EK = TNorvaleDialogueEventKind;
using T = TNorvaleDialogueEventTrigger;

namespace {

// Each test gets a new system holding one dialogue. The handlers append "begin", "end", "timeout"
// and "stop" entries to FLog, so tests can assert the exact order of callbacks.
class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDialogue = FSystem->Dialogues()->Add();
    FSystem->OnStopDialogue = [this](TNorvaleDialogue*) { FLog.push_back("stop"); };
    FSystem->OnEndItemTimeout = [this](TNorvaleDialogueItem* AItem) { FLog.push_back("timeout " + AItem->Ident()); };
    FSystem->OnBeginDialogueItem = [this](TNorvaleDialogueItem* AItem, const TNorvaleDialogueItemList&) {
      FLog.push_back("begin " + AItem->Ident());
    };
    FSystem->OnEndDialogueItem = [this](TNorvaleDialogueItem* AItem) { FLog.push_back("end " + AItem->Ident()); };
  }
  // Restores the sink saved by CaptureLog. In tests that never call CaptureLog, the
  // default-constructed sink is set.
  void TearDown() override { rtl::Log.SetSink(FPreviousSink); }

  // Adds a child under AParent, which may be the dialogue itself or an item. It defaults to a Flow
  // item with no display time.
  TNorvaleDialogueItem* Item(TNorvaleDialogueParentItem* AParent, const std::string& AId, K AKind = K::Flow,
                             int ADisplayTime = 0) {
    TNorvaleDialogueItem* item = AParent->Items()->Add();
    item->SetIdent(AId);
    item->SetKind(AKind);
    item->SetDisplayTime(ADisplayTime);
    return item;
  }
  // Moves the fake clock in 100 ms steps and processes platform timers after each step, so a timer
  // fires on the step where it falls due. A remainder below 100 is dropped: Advance(250) moves
  // only 200 ms.
  void Advance(int AMs) {
    for (int i = 0; i < AMs / 100; ++i) {
      FClock->Advance(100);
      fmx::TPlatformTimerService::Default().ProcessTimers();
    }
  }
  void CaptureLog() {
    FPreviousSink = rtl::Log.SetSink([this](const std::string& AText) { FLogged.push_back(AText); });
  }

  // Members are destroyed in reverse order, so FSystem is freed while the fake clock scope is
  // still in place.
  rtl::TFakeClockScope FClock;
  rtl::TOwned<TNorvaleDialogueSystem> FSystem{rtl::Create<TNorvaleDialogueSystem>(nullptr)};
  TNorvaleDialogue* FDialogue = nullptr;
  std::vector<std::string> FLog;
  std::vector<std::string> FLogged;
  rtl::TLog::TSink FPreviousSink;
};

// Starting a dialogue with no items neither marks it started nor calls OnStartDialogue.
TEST_F(DialogueTest, StartWithoutItemsDoesNothing) {
  bool started = false;
  FSystem->OnStartDialogue = [&](TNorvaleDialogue*, const TNorvaleDialogueItemList&) { started = true; };
  FDialogue->Start();
  EXPECT_FALSE(FDialogue->Started());
  EXPECT_FALSE(started);
}

// With a 2000 ms display time, nothing changes at 1900 ms. At 2000 ms the timeout ends the flow
// and starts its first child, logged as timeout, then end, then begin.
TEST_F(DialogueTest, FlowTimeoutStartsItsChild) {
  TNorvaleDialogueItem* flow = Item(FDialogue, "flow", K::Flow, 2000);
  TNorvaleDialogueItem* child = Item(flow, "child", K::Question);
  FDialogue->Start();
  FDialogue->StartItem(flow);
  Advance(1900);
  EXPECT_EQ(FDialogue->CurrentItem(), flow);
  Advance(100);
  EXPECT_EQ(FDialogue->CurrentItem(), child);
  EXPECT_FALSE(flow->Started());
  EXPECT_TRUE(child->Started());
  EXPECT_EQ(FLog, (std::vector<std::string>{"begin flow", "timeout flow", "end flow", "begin child"}));
}

// A flow with no child item ends the whole dialogue on timeout, leaving no current item and "stop"
// as the last callback.
TEST_F(DialogueTest, ChildlessFlowStopsTheDialogue) {
  TNorvaleDialogueItem* flow = Item(FDialogue, "flow", K::Flow, 500);
  FDialogue->Start();
  FDialogue->StartItem(flow);
  Advance(500);
  EXPECT_FALSE(FDialogue->Started());
  EXPECT_EQ(FDialogue->CurrentItem(), nullptr);
  EXPECT_EQ(FLog.back(), "stop");
}

TEST_F(DialogueTest, References) {
  TNorvaleDialogueItem* target = Item(FDialogue, "target", K::Question);
  TNorvaleDialogueItem* ref = Item(FDialogue, "ref", K::Reference, 300);
  ref->SetReference("target");
  FDialogue->Start();
  // StartItem on a reference starts what it stands for.
  FDialogue->StartItem(ref);
  EXPECT_EQ(FDialogue->CurrentItem(), target);
  EXPECT_FALSE(ref->Started());
  // Its display time elapsing starts the target too; an unknown target does nothing.
  FDialogue->Stop();
  FDialogue->Start();
  ref->Start();
  Advance(300);
  EXPECT_EQ(FDialogue->CurrentItem(), target);
  // With an unknown target the timeout changes nothing, so the target started before stays
  // current.
  ref->SetReference("nowhere");
  ref->Start();
  Advance(300);
  EXPECT_EQ(FDialogue->CurrentItem(), target);
}

TEST_F(DialogueTest, StartItemFailures) {
  TNorvaleDialogue* other = FSystem->Dialogues()->Add();
  TNorvaleDialogueItem* foreign = Item(other, "foreign");
  TNorvaleDialogueItem* ref = Item(FDialogue, "ref", K::Reference);
  ref->SetReference("nowhere");
  struct Case {
    TNorvaleDialogueItem* Item;
    const char* Message;
  };
  // Each bad item makes StartItem throw rtl::Exception with the given text. If StartItem returns
  // instead, ADD_FAILURE reports the missing error.
  for (const Case& c : {Case{nullptr, "invalid dialogue item - empty"},
                        Case{foreign, "invalid dialogue item - not belonging to this dialogue"},
                        Case{ref, "invalid dialogue item - reference not found"}}) {
    try {
      FDialogue->StartItem(c.Item);
      ADD_FAILURE() << c.Message;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

// A redirect with Iterations 3 acts only from the third start of its item: runs 1 and 2 stay on a,
// runs 3 and 4 move to b. The count still rises on every start, reaching 4.
TEST_F(DialogueTest, IterationsActFromTheThirdRun) {
  TNorvaleDialogueItem* a = Item(FDialogue, "a", K::Question);
  TNorvaleDialogueItem* b = Item(FDialogue, "b", K::Question);
  TNorvaleDialogueItemEvent* event = a->Events()->Add();
  event->SetKind(EK::Redirect);
  event->SetIterations(3);
  event->Data()->AddOrSetValue("en-us", "b");
  FDialogue->Start();
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    FDialogue->StartItem(a);
    EXPECT_EQ(FDialogue->CurrentItem(), run >= 3 ? b : a);
    FDialogue->StartItem(b);
  }
  EXPECT_EQ(event->IterationCount(), 4);
}

// Skip(true) moves a single step to f1. Skip(false) walks start, f1, f2 and stops at the question
// q. OnSkippedDialogue receives the item skipped from and the item landed on.
TEST_F(DialogueTest, SkipWalksTheFlowChain) {
  TNorvaleDialogueItem* start = Item(FDialogue, "start");
  TNorvaleDialogueItem* f1 = Item(start, "f1");
  TNorvaleDialogueItem* f2 = Item(f1, "f2");
  TNorvaleDialogueItem* q = Item(f2, "q", K::Question);
  std::vector<std::pair<TNorvaleDialogueItem*, TNorvaleDialogueItem*>> skips;
  FSystem->OnSkippedDialogue = [&](TNorvaleDialogue*, TNorvaleDialogueItem* A, TNorvaleDialogueItem* B) {
    skips.emplace_back(A, B);
  };
  FDialogue->Start();
  FDialogue->StartItem(start);
  FDialogue->Skip(true);
  EXPECT_EQ(FDialogue->CurrentItem(), f1);
  FDialogue->StartItem(start);
  FDialogue->Skip(false);
  EXPECT_EQ(FDialogue->CurrentItem(), q);
  ASSERT_EQ(skips.size(), 2u);
  EXPECT_EQ(skips[1], std::make_pair(start, q));
  (void)f2;
}

// Pause is a toggle: the second call resumes. Time spent paused does not advance the flow, and
// after resuming the full 1000 ms is needed again. The 600 ms already elapsed is lost, so 900 ms
// is not enough and 100 more is.
TEST_F(DialogueTest, PauseAndResumeRestartFullIntervals) {
  TNorvaleDialogueItem* flow = Item(FDialogue, "flow", K::Flow, 1000);
  Item(flow, "next", K::Question);
  bool paused = false;
  FSystem->OnPauseDialogue = [&](TNorvaleDialogue*) { paused = true; };
  FDialogue->Start();
  FDialogue->StartItem(flow);
  Advance(600);
  FDialogue->Pause();
  EXPECT_TRUE(paused);
  EXPECT_TRUE(FDialogue->Paused());
  Advance(2000);
  EXPECT_EQ(FDialogue->CurrentItem(), flow);
  FDialogue->Pause();
  EXPECT_FALSE(FDialogue->Paused());
  Advance(900);
  EXPECT_EQ(FDialogue->CurrentItem(), flow);
  Advance(100);
  EXPECT_EQ(FDialogue->CurrentItem()->Ident(), "next");
}

// Language 2 is the one loaded from "de-de" in the reading test. Lookup order is the exact
// language, then "*", then "en-us". Any other entry, such as "en-uk", is not used, giving an empty
// text.
TEST_F(DialogueTest, TextsFallBack) {
  TNorvaleDialogueItem* item = Item(FDialogue, "a");
  FSystem->SetLanguage(2);
  struct Case {
    std::vector<std::pair<std::string, std::string>> Texts;
    const char* Expected;
  };
  const Case cases[] = {
      {{{"de-de", "Hallo"}, {"*", "any"}, {"en-us", "hello"}}, "Hallo"},
      {{{"*", "any"}, {"en-us", "hello"}}, "any"},
      {{{"en-us", "hello"}}, "hello"},
      {{{"en-uk", "hi"}}, ""},
  };
  for (const Case& c : cases) {
    item->Text()->Clear();
    for (const auto& pair : c.Texts) item->Text()->AddOrSetValue(pair.first, pair.second);
    EXPECT_EQ(item->GetCurrentText(), c.Expected);
  }
}

// An item can name its character by name ("Ann") or by ident ("hero"). Freeing the character
// clears the reference on every item that used it, including the nested b. The display name then
// falls back to the item's class name.
TEST_F(DialogueTest, FreeingACharacterClearsItsItems) {
  TNorvaleDialogueCharacter* hero = FDialogue->Characters()->Add();
  hero->SetIdent("hero");
  hero->SetName("Ann");
  TNorvaleDialogueItem* a = Item(FDialogue, "a");
  TNorvaleDialogueItem* b = Item(a, "b");
  a->SetCharacter("Ann");
  b->SetCharacter("hero");
  EXPECT_EQ(a->GetCharacterRef(), hero);
  EXPECT_EQ(b->GetCharacterRef(), hero);
  EXPECT_EQ(a->GetDisplayName(), "Ann");
  rtl::Free(hero);
  EXPECT_EQ(a->GetCharacterRef(), nullptr);
  EXPECT_EQ(a->GetCharacter(), "");
  EXPECT_EQ(b->GetCharacter(), "");
  EXPECT_EQ(a->GetDisplayName(), "TNorvaleDialogueItem");
}

// a redirects to b and b back to a. StartItem still returns, and the first log line begins with
// "<WARNING> ". rfind with position 0 is a prefix test.
TEST_F(DialogueTest, RedirectLoopEndsWithAWarning) {
  CaptureLog();
  TNorvaleDialogueItem* a = Item(FDialogue, "a", K::Question);
  TNorvaleDialogueItem* b = Item(FDialogue, "b", K::Question);
  for (auto [from, to] : {std::pair{a, "b"}, std::pair{b, "a"}}) {
    TNorvaleDialogueItemEvent* event = from->Events()->Add();
    event->SetKind(EK::Redirect);
    event->Data()->AddOrSetValue("*", to);
  }
  FDialogue->Start();
  FDialogue->StartItem(a);
  ASSERT_FALSE(FLogged.empty());
  EXPECT_EQ(FLogged.front().rfind("<WARNING> ", 0), 0u);
}

// An ObjProperty event sets a published property, here DisplayTime, on the object named by its
// scope. The parameter naming an unknown property is skipped without writing any log line.
TEST_F(DialogueTest, PropertyEventsReachPublishedProperties) {
  CaptureLog();
  TNorvaleDialogueItem* target = Item(FDialogue, "target");
  TNorvaleDialogueItem* a = Item(FDialogue, "a", K::Question);
  TNorvaleDialogueItemEvent* event = a->Events()->Add();
  event->SetKind(EK::ObjProperty);
  event->SetScope("target");
  event->AddParameter("DisplayTime", rtl::TValue::From<rtl::Integer>(1234));
  TNorvaleDialogueItemEvent* unknown = a->Events()->Add();
  unknown->SetKind(EK::ObjProperty);
  unknown->SetScope("target");
  unknown->AddParameter("NoSuchProperty", rtl::TValue::From<rtl::Integer>(1));
  FDialogue->Start();
  FDialogue->StartItem(a);
  EXPECT_EQ(target->DisplayTime(), 1234);
  EXPECT_TRUE(FLogged.empty());
}

// A scope object whose published methods dialogue events call by name.
class TDialogueTarget : public rtl::TComponent {
  NV_CLASS(TDialogueTarget, rtl::TComponent)
  NV_PUBLISHED_METHODS_DECL(TDialogueTarget)
 public:
  using rtl::TComponent::TComponent;
  // Each Apply call is recorded as "property=value" so tests can check both the call and its
  // arguments.
  std::vector<std::string> Calls;
  void Apply(std::string AProperty, rtl::Integer AValue) { Calls.push_back(AProperty + "=" + std::to_string(AValue)); }
  // Always throws, so the tests can see how a failing method call is logged.
  void Explode(std::string, rtl::Integer) { throw rtl::Exception("boom"); }
};
NV_IMPLEMENT_CLASS(TDialogueTarget, "DialogueTest")
NV_PUBLISHED_METHODS(TDialogueTarget) {
  // Publishes both methods by name so dialogue events can look them up.
  return {Method("Apply", &TDialogueTarget::Apply), Method("Explode", &TDialogueTarget::Explode)};
}

TEST_F(DialogueTest, MethodEventsCallPublishedMethodsWithEveryParameter) {
  using TParams = std::vector<std::pair<std::string, rtl::TValue>>;
  const rtl::TValue health = rtl::TValue::From<std::string>("Health");
  const rtl::TValue fortyTwo = rtl::TValue::From<rtl::Integer>(42);
  // The cases show the rules. Method lookup ignores case. An unknown or empty name, or a missing
  // "value" parameter, does nothing and logs nothing. An exception from the method is logged as an
  // ERROR carrying its message. Every parameter is passed, so a third one makes the call fail with
  // a count mismatch.
  const struct {
    const char* Name;
    std::string Method;
    TParams Params;
    std::vector<std::string> Calls;
    std::vector<std::string> Logged;
  } cases[] = {
      {"called", "Apply", {{"property", health}, {"value", fortyTwo}}, {"Health=42"}, {}},
      {"name in another case", "aPPLY", {{"property", health}, {"value", fortyTwo}}, {"Health=42"}, {}},
      {"unknown method", "NoSuchMethod", {{"property", health}, {"value", fortyTwo}}, {}, {}},
      {"no method name", "", {{"property", health}, {"value", fortyTwo}}, {}, {}},
      {"no value parameter", "Apply", {{"property", health}}, {}, {}},
      {"raising method", "Explode", {{"property", health}, {"value", fortyTwo}}, {},
       {"<ERROR> failed to call method \"Explode\" - boom"}},
      {"every parameter passed", "Apply", {{"property", health}, {"value", fortyTwo}, {"extra", fortyTwo}}, {},
       {"<ERROR> failed to call method \"Apply\" - Parameter count mismatch"}},
  };
  CaptureLog();
  rtl::TOwned<TDialogueTarget> target(rtl::Create<TDialogueTarget>(nullptr));
  // Makes the component reachable through the event scope "target".
  FSystem->AddVariable("target", target.get());
  TNorvaleDialogueItem* a = Item(FDialogue, "a", K::Question);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    target->Calls.clear();
    FLogged.clear();
    // Events are cleared each round so only the case's single event runs.
    a->Events()->Clear();
    TNorvaleDialogueItemEvent* event = a->Events()->Add();
    event->SetKind(EK::Method);
    event->SetScope("target");
    event->Data()->AddOrSetValue("*", c.Method);
    for (const auto& [name, value] : c.Params) event->AddParameter(name, value);
    // The event is executed directly; no dialogue has to be started for method events.
    event->Execute();
    EXPECT_EQ(target->Calls, c.Calls);
    EXPECT_EQ(FLogged, c.Logged);
  }
  // Removed before the test returns, since target is destroyed at the end of this function while
  // FSystem lives on in the fixture.
  FSystem->RemoveVariable("target");
}

TEST_F(DialogueTest, CollectionMessages) {
  const auto message = [](const std::function<void()>& AAction) {
    try {
      AAction();
    } catch (const rtl::Exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // A plain collection of dialogues rejects Add with a type error and stays empty. A system
  // collection whose item class is the item type fails the same way.
  rtl::TCollection plain(TNorvaleDialogue::StaticClass());
  EXPECT_EQ(message([&] { plain.Add(); }),
            "invalid collection type - TNorvaleDialogueSystemCollection expected, but TCollection found");
  EXPECT_EQ(plain.Count(), 0);
  TNorvaleDialogueSystemCollection wrong(FSystem.get(), TNorvaleDialogueItem::StaticClass());
  EXPECT_EQ(message([&] { wrong.Add(); }),
            "invalid collection type - TNorvaleDialogueCustomCollection expected, but "
            "TNorvaleDialogueSystemCollection found");
  // An item collection with no owner can still add items, but asking it or its items for the
  // dialogue or the system throws.
  rtl::TOwned<TNorvaleDialogueItemCollection> orphan(rtl::Create<TNorvaleDialogueItemCollection>(nullptr));
  TNorvaleDialogueItem* item = orphan->Add();
  EXPECT_EQ(message([&] { orphan->Dialogue(); }), "invalid owner of TNorvaleDialogueItem - GetDialogue() failed");
  EXPECT_EQ(message([&] { orphan->DialogueSystem(); }),
            "invalid owner of TNorvaleDialogueItem - GetDialogueSystem() failed");
  EXPECT_EQ(message([&] { item->Start(); }), "invalid owner of TNorvaleDialogueItem - GetDialogue() failed");
}

TEST_F(DialogueTest, ComponentStreamsKeepMapsAndPositions) {
  // The system class is registered only for the duration of this component-text round trip.
  rtl::RegisterClass(TNorvaleDialogueSystem::StaticClass());
  FSystem->SetName("Dialogues1");
  FSystem->SetId("S");
  FDialogue->SetIdent("d");
  TNorvaleDialogueCharacter* hero = FDialogue->Characters()->Add();
  hero->SetName("Ann");
  hero->AddParameter("age", rtl::TValue::From<rtl::Integer>(42));
  TNorvaleDialogueItem* a = Item(FDialogue, "a", K::Question, 300);
  a->SetPosition({1.5f, -2});
  a->Text()->AddOrSetValue("en-us", "Hi");
  TNorvaleDialogueItem* b = Item(a, "b");
  TNorvaleDialogueItemEvent* event = b->Events()->Add();
  event->SetKind(EK::Redirect);
  event->Data()->AddOrSetValue("*", "a");
  const std::string text = rtl::WriteComponentText(FSystem.get());
  // The component text writes the position as '(1.5,-2)'.
  EXPECT_NE(text.find("Position = '(1.5,-2)'"), std::string::npos) << text;
  rtl::TOwned<TNorvaleDialogueSystem> copy(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  rtl::ReadComponentText(text, copy.get());
  // The read copy must rebuild the character parameters, the item kind, time, position and text,
  // the parent link and the event data.
  ASSERT_EQ(copy->Dialogues()->Count(), 1);
  TNorvaleDialogue* d = copy->Dialogues()->Items(0);
  EXPECT_EQ(d->Ident(), "d");
  ASSERT_EQ(d->Characters()->Count(), 1);
  EXPECT_EQ(d->Characters()->Items(0)->Name(), "Ann");
  EXPECT_EQ(d->Characters()->Items(0)->GetParameter("age").AsType<rtl::Integer>(), 42);
  TNorvaleDialogueItem* a2 = d->FindItem("a");
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(a2->Kind(), K::Question);
  EXPECT_EQ(a2->DisplayTime(), 300);
  EXPECT_EQ(a2->Position().X, 1.5f);
  EXPECT_EQ(a2->Position().Y, -2.0f);
  EXPECT_EQ(a2->GetCurrentText(), "Hi");
  TNorvaleDialogueItem* b2 = d->FindItem("b");
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->Parent(), a2);
  ASSERT_EQ(b2->Events()->Count(), 1);
  EXPECT_EQ(b2->Events()->Items(0)->Kind(), EK::Redirect);
  EXPECT_EQ(b2->Events()->Items(0)->GetCurrentData(), "a");
  rtl::UnRegisterClass(TNorvaleDialogueSystem::StaticClass());
}

// --- The file --------------------------------------------------------------------------------

std::string Saved(TNorvaleDialogueSystem* ASystem) {
  rtl::TStringStream stream;
  ASystem->SaveToStream(&stream);
  return stream.DataString();
}

// Returns a newly created system; the tests take ownership with TOwned.
TNorvaleDialogueSystem* Loaded(const std::string& AText) {
  rtl::TStringStream stream(AText);
  TNorvaleDialogueReader reader;
  return reader.LoadFromStream(&stream);
}

// Idents such as "007", "1.50" and "true" look like numbers or booleans but must come back as
// strings. A double parameter, a disabled item and every event field round-trip too.
TEST(DialogueFileTest, FullSystemRoundTrips) {
  rtl::TOwned<TNorvaleDialogueSystem> system(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  system->SetId("007");
  system->SetLanguage(2);
  TNorvaleDialogue* dialogue = system->Dialogues()->Add();
  dialogue->SetIdent("007");
  dialogue->SetPosition({0.1f, -2.5f});
  TNorvaleDialogueCharacter* hero = dialogue->Characters()->Add();
  hero->SetIdent("hero");
  hero->SetName("Ann");
  hero->AddParameter("age", rtl::TValue::From<rtl::Integer>(42));
  TNorvaleDialogueItem* q = dialogue->Items()->Add();
  q->SetIdent("1.50");
  q->SetKind(K::Question);
  q->SetEnabled(false);
  q->SetDisplayTime(2000);
  q->SetCharacter("Ann");
  q->Text()->AddOrSetValue("en-us", "Who?");
  q->AddParameter("weight", rtl::TValue::From<double>(2.5));
  TNorvaleDialogueItemEvent* event = q->Events()->Add();
  event->SetIdent("true");
  event->SetKind(EK::Redirect);
  event->SetTrigger(T::OnTimeout);
  event->SetScope("ui");
  event->SetIterations(3);
  event->SetOwnerEvent("owner");
  event->Data()->AddOrSetValue("*", "r");
  TNorvaleDialogueItem* r = q->Items()->Add();
  r->SetIdent("r");
  r->SetKind(K::Reference);
  r->SetReference("1.50");
  const std::string text = Saved(system.get());
  rtl::TOwned<TNorvaleDialogueSystem> copy(Loaded(text));
  EXPECT_EQ(copy->Id(), "007");
  EXPECT_EQ(copy->Language(), 2);
  ASSERT_EQ(copy->Dialogues()->Count(), 1);
  TNorvaleDialogue* d = copy->Dialogues()->Items(0);
  EXPECT_EQ(d->Ident(), "007");
  EXPECT_EQ(d->Position().X, 0.1f);
  EXPECT_EQ(d->Position().Y, -2.5f);
  ASSERT_EQ(d->Characters()->Count(), 1);
  EXPECT_EQ(d->Characters()->Items(0)->Name(), "Ann");
  EXPECT_EQ(d->Characters()->Items(0)->GetParameter("age").AsType<rtl::Integer>(), 42);
  TNorvaleDialogueItem* q2 = d->FindItem("1.50");
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ(q2->Kind(), K::Question);
  EXPECT_FALSE(q2->Enabled());
  EXPECT_EQ(q2->DisplayTime(), 2000);
  EXPECT_EQ(q2->GetCharacterRef(), d->Characters()->Items(0));
  EXPECT_EQ(q2->DisplayName(), "Ann");
  EXPECT_EQ(q2->GetCurrentText(), "Who?");
  EXPECT_EQ(q2->GetParameter("weight").AsType<double>(), 2.5);
  ASSERT_EQ(q2->Events()->Count(), 1);
  TNorvaleDialogueItemEvent* e = q2->Events()->Items(0);
  EXPECT_EQ(e->Ident(), "true");
  EXPECT_EQ(e->Kind(), EK::Redirect);
  EXPECT_EQ(e->Trigger(), T::OnTimeout);
  EXPECT_EQ(e->Scope(), "ui");
  EXPECT_EQ(e->Iterations(), 3);
  EXPECT_EQ(e->OwnerEvent(), "owner");
  EXPECT_EQ(e->GetCurrentData(), "r");
  TNorvaleDialogueItem* r2 = d->FindItem("r");
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->Parent(), q2);
  EXPECT_EQ(r2->Reference(), "1.50");
  // r has no character, so its display name falls back to the class name.
  EXPECT_EQ(r2->DisplayName(), "TNorvaleDialogueItem");
  // Saving the loaded copy must give the exact same text, so writing is stable across a load.
  EXPECT_EQ(Saved(copy.get()), text);
}

// Pins the written format: XML declaration, tab indents, CRLF, and a fixed attribute order. Unset
// positions are written as "0;0" and the coordinates are separated by ';'. An event without a kind
// is written as "misc". An item with no character gets its class name as display-name, and an
// empty ref is still written.
TEST(DialogueFileTest, ItemAndEventWrittenInTableOrder) {
  rtl::TOwned<TNorvaleDialogueSystem> system(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  system->SetId("S");
  TNorvaleDialogue* dialogue = system->Dialogues()->Add();
  dialogue->SetIdent("d");
  TNorvaleDialogueItem* item = dialogue->Items()->Add();
  item->SetIdent("i");
  item->SetKind(K::Reference);
  item->SetPosition({0.1f, -2.5f});
  item->SetEnabled(false);
  item->SetDisplayTime(5);
  TNorvaleDialogueItemEvent* event = item->Events()->Add();
  event->SetIdent("e");
  event->SetTrigger(T::OnEnd);
  const std::string text = Saved(system.get());
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<dialogues id=\"S\" default-lang=\"en-us\">\r\n"
            "\t<dialogue id=\"d\" position=\"0;0\">\r\n"
            "\t\t<items>\r\n"
            "\t\t\t<item id=\"i\" kind=\"reference\" position=\"0.1;-2.5\" enabled=\"false\" "
            "display-name=\"TNorvaleDialogueItem\" ref=\"\" display-time=\"5\">\r\n"
            "\t\t\t\t<events>\r\n"
            "\t\t\t\t\t<event id=\"e\" kind=\"misc\" position=\"0;0\" trigger=\"onEnd\" />\r\n"
            "\t\t\t\t</events>\r\n"
            "\t\t\t</item>\r\n"
            "\t\t</items>\r\n"
            "\t</dialogue>\r\n"
            "</dialogues>\r\n");
}

// Reading is lenient. "de-de" maps to language 2. A missing kind gives None, and "QUESTION"
// matches regardless of case. A one-number position leaves X at 0. The spaces around " Bo " do not
// stop the match with "Bo", while an unknown character gives null. "42" becomes an integer and
// "2.5" a float. A non-numeric display time reads as 0, and a bare event gets trigger Undefined
// and kind Misc.
TEST(DialogueFileTest, ReadingAttributes) {
  rtl::TOwned<TNorvaleDialogueSystem> system(Loaded(
      "<?xml version=\"1.0\"?><dialogues id=\"X\" default-lang=\"de-de\"><dialogue id=\"d\">"
      "<characters><character id=\"c\" name=\" Bo \" /></characters><items>"
      "<item id=\"a\" position=\"1.5;2\" character=\"Bo\"><params><param name=\"n\">42</param>"
      "<param name=\"f\">2.5</param></params><events><event id=\"e\" /></events></item>"
      "<item id=\"b\" position=\"1.5\" character=\"nobody\" kind=\"QUESTION\" display-time=\"x\" />"
      "</items></dialogue></dialogues>"));
  EXPECT_EQ(system->Language(), 2);
  TNorvaleDialogue* d = system->Dialogues()->Items(0);
  TNorvaleDialogueItem* a = d->FindItem("a");
  TNorvaleDialogueItem* b = d->FindItem("b");
  EXPECT_EQ(a->Kind(), K::None);
  EXPECT_EQ(a->Position().X, 1.5f);
  EXPECT_EQ(a->Position().Y, 2.0f);
  EXPECT_EQ(a->GetCharacterRef(), d->Characters()->Items(0));
  EXPECT_EQ(a->GetParameter("n").Kind(), rtl::TTypeKind::tkInteger);
  EXPECT_EQ(a->GetParameter("n").AsType<rtl::Integer>(), 42);
  EXPECT_EQ(a->GetParameter("f").Kind(), rtl::TTypeKind::tkFloat);
  EXPECT_EQ(a->Events()->Items(0)->Trigger(), T::Undefined);
  EXPECT_EQ(a->Events()->Items(0)->Kind(), EK::Misc);
  EXPECT_EQ(b->Kind(), K::Question);
  EXPECT_EQ(b->Position().X, 0.0f);
  EXPECT_EQ(b->GetCharacterRef(), nullptr);
  EXPECT_EQ(b->DisplayTime(), 0);
}

TEST(DialogueFileTest, StructureFailures) {
  struct Case {
    const char* Text;
    const char* Message;
  };
  // A wrong root tag, or a root that holds only text, throws the reader's own exception type with
  // these messages.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><other />", "invalid xml structure - \"dialogues\" tag expected"},
      {"<?xml version=\"1.0\"?><dialogues id=\"S\">text</dialogues>",
       "invalid xml structure - no child nodes inside of \"dialogues\" tag"},
  };
  for (const Case& c : cases) {
    try {
      rtl::TOwned<TNorvaleDialogueSystem> system(Loaded(c.Text));
      ADD_FAILURE() << c.Message;
    } catch (const ENorvaleDialogueReaderException& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
}

// A system with no dialogues writes a self-closing root. A file without an XML declaration still
// loads, and "en-uk" maps to language 1.
TEST(DialogueFileTest, EmptySystemAndHeaderlessFile) {
  rtl::TOwned<TNorvaleDialogueSystem> system(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  system->SetId("S");
  const std::string text = Saved(system.get());
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
            "<dialogues id=\"S\" default-lang=\"en-us\" />\r\n");
  rtl::TOwned<TNorvaleDialogueSystem> copy(Loaded(text));
  EXPECT_EQ(copy->Id(), "S");
  EXPECT_EQ(copy->Dialogues()->Count(), 0);
  rtl::TOwned<TNorvaleDialogueSystem> bare(
      Loaded("<dialogues id=\"B\" default-lang=\"en-uk\"><dialogue id=\"d\" /></dialogues>"));
  EXPECT_EQ(bare->Id(), "B");
  EXPECT_EQ(bare->Language(), 1);
  EXPECT_EQ(bare->Dialogues()->Count(), 1);
}

TEST(DialogueFileTest, IndependentReaderAcceptsTheFile) {
  // Skipped when xmllint is not installed, so the suite still passes on machines without it.
  if (std::system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
  rtl::TOwned<TNorvaleDialogueSystem> system(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  TNorvaleDialogue* dialogue = system->Dialogues()->Add();
  TNorvaleDialogueItem* item = dialogue->Items()->Add();
  // The '<' and '&' in the text must be escaped for xmllint to accept the file and must come back
  // unescaped after loading.
  item->Text()->AddOrSetValue("en-us", "a < b & c");
  item->AddParameter("p", rtl::TValue::From<rtl::Integer>(1));
  item->Events()->Add()->Data()->AddOrSetValue("*", "x");
  // Uses a fixed file name in the system temporary folder, deleted again at the end of the test.
  const std::string path = (std::filesystem::temp_directory_path() / "norvale_dialogue_test.xml").string();
  system->SaveToFile(path);
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
  rtl::TOwned<TNorvaleDialogueSystem> copy(rtl::Create<TNorvaleDialogueSystem>(nullptr));
  copy->LoadFromFile(path);
  EXPECT_EQ(copy->Dialogues()->Items(0)->Items()->Items(0)->GetCurrentText(), "a < b & c");
  std::filesystem::remove(path);
}

}  // namespace
