/*
 * Tests the platform timer service, the application loop and the message manager. Most timer and
 * loop tests install a fake clock with TFakeClockScope, so a timer becomes due only when the test
 * advances the clock; ProcessMessages or ProcessTimers then fires what is due. TimerTest and
 * ApplicationTest end each test by requiring the timer service to hold no timers, so every TTimer
 * a test makes must be freed by then. The Run tests drive or stop the loop from a second thread
 * and guard it with a TWatchdog, because a loop that never ends would hang the program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"
#include "fmx/Forms.h"
#include "fmx/Messaging.h"
#include "fmx/Platform.h"
#include "fmx/Types.h"
#include "rtl/Log.h"
#include "rtl/Rtti.h"
#include "rtl/Threads.h"

using namespace rtl;
using namespace fmx;
using nvtest::TWatchdog;

namespace {

class TimerTest : public nvtest::ThreadTest {
 protected:
  // A timer still held here means some TTimer outlived its test or stayed registered after it was
  // freed.
  void TearDown() override {
    EXPECT_EQ(TPlatformTimerService::Default().TimerCount(), 0);
    nvtest::ThreadTest::TearDown();
  }
};
class ApplicationTest : public TimerTest {};
class MessagingTest : public nvtest::ThreadTest {};

// The first tick is due at 100, not 99. Ticks then follow at 200 through 1000, and after the loop
// the clock reads 1100.
TEST_F(TimerTest, FiresOncePerIntervalOnTheFakeClock) {
  TFakeClockScope clock;
  auto app = CreateOwned<TApplication>(nullptr);
  auto timer = CreateOwned<TTimer>(nullptr);
  int fired = 0;
  timer->SetInterval(100);
  timer->SetOnTimer([&](TObject* ASender) {
    EXPECT_EQ(ASender, timer.get());
    ++fired;
  });
  clock->Advance(99);
  app->ProcessMessages();
  EXPECT_EQ(fired, 0);
  clock->Advance(1);
  for (int n = 1; n <= 10; ++n) {
    app->ProcessMessages();
    app->ProcessMessages();  // a second look in the same instant fires nothing
    EXPECT_EQ(fired, n);
    clock->Advance(100);
  }
  EXPECT_EQ(fired, 10);

  // Late by two and a half intervals: one tick, not a burst; the next a full interval on.
  clock->Advance(150);
  app->ProcessMessages();
  EXPECT_EQ(fired, 11);
  clock->Advance(99);
  app->ProcessMessages();
  EXPECT_EQ(fired, 11);
  clock->Advance(1);
  app->ProcessMessages();
  EXPECT_EQ(fired, 12);
}

// The service holds a timer only while the TTimer is enabled, has a nonzero interval and has a
// handler; the default interval is 1000.
TEST_F(TimerTest, ExistsOnlyWhileEnabledWithIntervalAndHandler) {
  TFakeClockScope clock;
  auto timer = CreateOwned<TTimer>(nullptr);
  auto& service = TPlatformTimerService::Default();
  EXPECT_TRUE(timer->Enabled());
  EXPECT_EQ(timer->Interval(), 1000u);
  EXPECT_EQ(service.TimerCount(), 0);  // no handler yet
  int fired = 0;
  timer->SetOnTimer([&](TObject*) { ++fired; });
  EXPECT_EQ(service.TimerCount(), 1);
  timer->SetEnabled(false);
  EXPECT_EQ(service.TimerCount(), 0);
  clock->Advance(5000);
  service.ProcessTimers();
  EXPECT_EQ(fired, 0);
  timer->SetEnabled(true);
  timer->SetInterval(0);
  EXPECT_EQ(service.TimerCount(), 0);
  // The clock reads 5000 here, so the new timer is first due at 5250.
  timer->SetInterval(250);  // a new timer counts from now
  clock->Advance(249);
  service.ProcessTimers();
  EXPECT_EQ(fired, 0);
  clock->Advance(1);
  service.ProcessTimers();
  EXPECT_EQ(fired, 1);
}

// Both timers are due at 10, and the first handler frees both, so ProcessTimers reports one fired
// and the freed second is never called. The lambdas capture first and second by reference, so
// FreeAndNil's null reaches the test's variables. TearDown's count of zero shows that both timers
// left the service.
TEST_F(TimerTest, AHandlerMayFreeItsTimerAndAnotherDueOne) {
  TFakeClockScope clock;
  TTimer* first = Create<TTimer>(nullptr);
  TTimer* second = Create<TTimer>(nullptr);
  int fired = 0;
  first->SetInterval(10);
  second->SetInterval(10);
  first->SetOnTimer([&](TObject*) {  // made first: fires first
    ++fired;
    FreeAndNil(second);
    FreeAndNil(first);
  });
  second->SetOnTimer([&](TObject*) { ++fired; });
  clock->Advance(10);
  EXPECT_EQ(TPlatformTimerService::Default().ProcessTimers(), 1);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(first, nullptr);
}

// Interval and Enabled are published, so the property text routines read and write them as forms
// do; 1000 and True are their defaults.
TEST_F(TimerTest, EnabledAndIntervalArePublishedForForms) {
  rtl::TOwned<fmx::TTimer> timer(rtl::Create<fmx::TTimer>(nullptr));
  EXPECT_EQ(rtl::GetPropText(timer.get(), "Interval"), "1000");
  EXPECT_TRUE(rtl::IsDefaultValue(timer.get(), rtl::GetPropInfo(fmx::TTimer::StaticClass(), "Enabled")));
  rtl::SetPropText(timer.get(), "Interval", "250");
  rtl::SetPropText(timer.get(), "Enabled", "False");
  EXPECT_EQ(timer->Interval(), 250u);
  EXPECT_FALSE(timer->Enabled());
  EXPECT_NE(rtl::GetPropInfo(fmx::TTimer::StaticClass(), "Name"), nullptr) << "inherited from TComponent";
}

// A form whose description holds a timer bound to a published handler.
class TTimerForm : public TForm {
  NV_CLASS(TTimerForm, TForm)
  NV_PUBLISHED_METHODS_DECL(TTimerForm)
 public:
  using TForm::TForm;
  TTimer* Timer1 = nullptr;
  int Ticks = 0;
  void Timer1Timer(TObject* ASender) {
    EXPECT_EQ(ASender, Timer1);
    ++Ticks;
  }
};
NV_IMPLEMENT_CLASS(TTimerForm, "ApplicationTest")
NV_PUBLISHED_METHODS(TTimerForm) {
  return {Method("Timer1Timer", &TTimerForm::Timer1Timer), Field("Timer1", &TTimerForm::Timer1)};
}

// The form is built from the text registered for TTimerForm, which sets Interval to 250 and binds
// OnTimer, so two advances of 250 ms give two ticks.
TEST_F(TimerTest, AStreamedTimerCallsTheFormsHandler) {
  unsetenv("DISPLAY");
  TFakeClockScope clock;
  auto app = CreateOwned<TApplication>(nullptr);
  rtl::RegisterComponentResource("TTimerForm", R"(object Form1: TTimerForm
  Caption = 'Timers'
  object Timer1: TTimer
    Interval = 250
    OnTimer = Timer1Timer
  end
end
)");
  {
    auto form = CreateOwned<TTimerForm>(nullptr);
    ASSERT_NE(form->Timer1, nullptr);
    EXPECT_EQ(form->Timer1->Interval(), 250u);
    EXPECT_EQ(rtl::GetClass("TTimer"), TTimer::StaticClass());
    clock->Advance(250);
    app->ProcessMessages();
    clock->Advance(250);
    app->ProcessMessages();
    EXPECT_EQ(form->Ticks, 2);
  }
  // The description is removed after the form is freed, so it does not stay registered for later
  // tests.
  rtl::UnregisterComponentResource("TTimerForm");
}

TEST_F(TimerTest, ServiceIsRegisteredAndTellsTimeInSeconds) {
  // The fake clock starts at 2500 ms, which GetTick reports in seconds as 2.5.
  TFakeClockScope clock(2500);
  auto& services = TPlatformServices::Current();
  IFMXTimerService* service = nullptr;
  ASSERT_TRUE(services.SupportsPlatformService(service));
  EXPECT_EQ(service, &TPlatformTimerService::Default());
  EXPECT_DOUBLE_EQ(service->GetTick(), 2.5);
  // 12345 names no timer the service made, so DestroyTimer returns false.
  EXPECT_FALSE(service->DestroyTimer(12345));

  // Without the service, GetPlatformService throws. Adding Default back restores what later tests
  // rely on.
  services.RemovePlatformService(IFMXTimerService::ServiceName);
  try {
    services.GetPlatformService<IFMXTimerService>();
    ADD_FAILURE() << "no exception";
  } catch (const EUnsupportedPlatformService& e) {
    EXPECT_EQ(e.Message(), "Unsupported platform service: IFMXTimerService");
  }
  services.AddPlatformService<IFMXTimerService>(&TPlatformTimerService::Default());
  EXPECT_EQ(&services.GetPlatformService<IFMXTimerService>(), &TPlatformTimerService::Default());
}

// The timer is due at 50, 100 and 150, and the third tick terminates the loop. Run therefore ends
// with the fake clock 150 ms past start and OnIdle run at least three times.
TEST_F(ApplicationTest, RunSleepsUntilTheNextTimerAndEndsOnTerminate) {
  TFakeClockScope clock;
  const Int64 start = clock->Milliseconds();
  auto app = CreateOwned<TApplication>(nullptr);
  auto timer = CreateOwned<TTimer>(nullptr);
  int fired = 0, idles = 0;
  timer->SetInterval(50);
  timer->SetOnTimer([&](TObject*) {
    if (++fired == 3) app->Terminate();
  });
  app->OnIdle = [&](TObject*, bool&) { ++idles; };
  // Moves the clock only when the loop sleeps on it: the loop must not spin.
  std::atomic<bool> stop{false};
  // The driver waits for the loop to sleep on the clock, then moves the clock to that deadline. If
  // Run polled instead of sleeping, the clock would never move and the watchdog would fire.
  std::thread driver([&] {
    while (!stop)
      if (clock->WaitForSleepers(1, 50)) clock->AdvanceToNextDeadline();
  });
  {
    TWatchdog dog("Application.Run with a timer");
    app->Run();
  }
  stop = true;
  driver.join();
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(clock->Milliseconds() - start, 150);
  EXPECT_GE(idles, 3);
  EXPECT_TRUE(app->Terminated());
  EXPECT_FALSE(app->Running());
}

TEST_F(ApplicationTest, RunEndsWhenAnotherThreadTerminatesIt) {
  // The loop runs the test twice: once with Terminate queued to the main thread, and once with
  // Terminate called directly on the worker.
  for (bool throughQueue : {true, false}) {
    SCOPED_TRACE(throughQueue ? "Terminate queued to the main thread" : "Terminate called on the thread");
    auto app = CreateOwned<TApplication>(nullptr);
    // The thread terminates the loop once it has gone idle, that is, once it is about to
    // sleep until something wakes it.
    std::atomic<bool> idle{false};
    app->OnIdle = [&](TObject*, bool&) { idle = true; };
    std::atomic<bool> loopWasIdle{false}, endedByThread{false}, terminatedOnMainThread{false};
    std::thread worker([&] {
      // OnIdle signals that the loop is about to sleep, so Terminate arrives while Run waits
      // rather than before it starts.
      loopWasIdle = nvtest::WaitReal([&] { return idle.load(); });
      if (throughQueue)
        TThread::Queue(nullptr, [&] {
          terminatedOnMainThread = IsMainThread();
          app->Terminate();
        });
      else
        app->Terminate();
      // WaitReal waits in real time, here up to 5000, for Running to turn false.
      endedByThread = nvtest::WaitReal([&] { return !app->Running(); }, 5000);
      // A loop that slept through the Terminate is woken by a queue entry (well before the
      // watchdog gives up), so the test fails below instead of ending the program.
      if (!endedByThread) TThread::ForceQueue(nullptr, [] {});
    });
    {
      TWatchdog dog("Application.Run ended by another thread");
      app->Run();
    }
    worker.join();
    EXPECT_TRUE(loopWasIdle);
    EXPECT_TRUE(endedByThread) << "Run went on after Terminate";
    EXPECT_TRUE(app->Terminated());
    EXPECT_FALSE(app->Running());
    if (throughQueue) {
      EXPECT_TRUE(terminatedOnMainThread);
    }
    // Drains an entry the worker queued that Run did not need, so it does not carry into the next
    // pass.
    CheckSynchronize();  // a wake-up entry the loop did not need
  }
}

// Three procedures are queued before Run. The EInvalidOperation reaches OnException, the EAbort is
// expected to pass without a report, and the third ends the loop, so Run returning shows the loop
// went on after both exceptions.
TEST_F(ApplicationTest, ExceptionsInTheLoopGoToOnExceptionAndTheLoopGoesOn) {
  auto app = CreateOwned<TApplication>(nullptr);
  std::vector<std::string> reported;
  app->OnException = [&](TObject* ASender, std::exception_ptr AException) {
    EXPECT_EQ(ASender, app.get());
    reported.push_back(DescribeException(AException));
  };
  TThread::ForceQueue(nullptr, [] { throw EInvalidOperation("first"); });
  TThread::ForceQueue(nullptr, [] { throw EAbort("silent"); });
  TThread::ForceQueue(nullptr, [&] { app->Terminate(); });
  TWatchdog dog("Application.Run with failing procedures");
  app->Run();
  EXPECT_EQ(reported, std::vector<std::string>{"EInvalidOperation: first"});

  TLogCapture log;
  app->OnException = nullptr;
  // With no OnException handler, HandleException writes the exception to the log at error level.
  app->HandleException(std::make_exception_ptr(EInvalidOperation("to the log")));
  EXPECT_TRUE(log.Contains("<ERROR> EInvalidOperation: to the log"));
}

TEST_F(ApplicationTest, ProcessMessagesRunsWhatIsPendingWithoutIdling) {
  auto app = CreateOwned<TApplication>(nullptr);
  bool ran = false, idled = false;
  app->OnIdle = [&](TObject*, bool&) { idled = true; };
  // The worker is joined before ProcessMessages, so the queued procedure is already pending when
  // the main thread looks.
  std::thread([&] { TThread::Queue(nullptr, [&] { ran = true; }); }).join();
  app->ProcessMessages();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(idled);
  app->ProcessMessages();  // nothing pending: returns at once

  // Only the main thread runs the loop.
  std::thread([&] {
    EXPECT_THROW(app->ProcessMessages(), EThread);
    EXPECT_THROW(app->Run(), EThread);
  }).join();
}

// CreateForm makes each component owned by the application, and the first one made becomes
// MainForm. Freeing it clears MainForm and drops the count from 3 to 2.
TEST_F(ApplicationTest, CreateFormOwnsTheFormAndTheFirstIsTheMainForm) {
  auto app = CreateOwned<TApplication>(nullptr);
  TComponent* form = nullptr;
  TComponent* second = nullptr;
  app->CreateForm(form);
  app->CreateForm(second);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Owner(), app.get());
  EXPECT_EQ(app->MainForm(), form);
  TComponent* third = app->CreateForm(TComponent::StaticClass());
  EXPECT_EQ(third->Owner(), app.get());
  EXPECT_EQ(app->ComponentCount(), 3);
  form->Free();
  EXPECT_EQ(app->MainForm(), nullptr);
  EXPECT_EQ(app->ComponentCount(), 2);
  EXPECT_NE(Application, nullptr);  // the program's application exists from the start
}

// Counts its destructions through the int it was given, so a test can see whether SendMessage
// disposed of it.
class TCountedMessage : public TMessage {
  NV_CLASS(TCountedMessage, TMessage)
 public:
  explicit TCountedMessage(int* AFreed) : FFreed(AFreed) {}
  ~TCountedMessage() override { ++*FFreed; }

 private:
  int* FFreed;
};
NV_IMPLEMENT_CLASS(TCountedMessage, "MessagingTest")

TEST_F(MessagingTest, ListenersGetTheMessagesOfTheirClassInOrder) {
  // Listeners are called in subscription order and only for their exact message class, giving "a
  // 2", "b 2", "reset"; the TMessage listener hears neither message.
  TMessageManager manager;
  TObject sender;
  std::vector<std::string> got;
  auto listener = [&](const std::string& AName) {
    return [&got, AName, &sender](TObject* ASender, TMessageBase* AMessage) {
      EXPECT_EQ(ASender, &sender);
      auto* scale = dynamic_cast<TScaleChangedMessage*>(AMessage);
      got.push_back(AName + (scale ? " " + std::to_string(static_cast<int>(scale->Scale())) : ""));
    };
  };
  int a = manager.SubscribeToMessage<TScaleChangedMessage>(listener("a"));
  int b = manager.SubscribeToMessage<TScaleChangedMessage>(listener("b"));
  manager.SubscribeToMessage<TMessage>(listener("base"));  // exact class only
  manager.SubscribeToMessage<TContextResetMessage>(listener("reset"));
  EXPECT_NE(a, b);

  manager.SendMessage(&sender, new TScaleChangedMessage(2));
  manager.SendMessage(&sender, new TContextResetMessage());
  EXPECT_EQ(got, (std::vector<std::string>{"a 2", "b 2", "reset"}));

  got.clear();
  // After a is removed, only b hears the scale message of 3. The unknown id and the class b is not
  // subscribed under change nothing.
  manager.Unsubscribe(a);
  manager.Unsubscribe(999);                                    // unknown: ignored
  manager.Unsubscribe(TContextResetMessage::StaticClass(), b);  // wrong class: ignored
  manager.SendMessage(&sender, new TScaleChangedMessage(3));
  EXPECT_EQ(got, (std::vector<std::string>{"b 3"}));
  manager.Unsubscribe(TScaleChangedMessage::StaticClass(), b);
  EXPECT_EQ(manager.SubscriptionCount(TScaleChangedMessage::StaticClass()), 0);
  // A null message is refused with EArgumentNilException.
  EXPECT_THROW(manager.SendMessage(&sender, nullptr), EArgumentNilException);
}

TEST_F(MessagingTest, DefaultManagerIsOneManagerForTheWholeProgram) {
  // Subscribed through one call, sent through another made on another thread.
  TMessageManager* fromThread = nullptr;
  // DefaultManager returns the same object on every thread. A subscription made through one call
  // is reached by a send through the pointer got on another thread, and the send after Unsubscribe
  // reaches nobody.
  std::thread([&] { fromThread = &TMessageManager::DefaultManager(); }).join();
  ASSERT_EQ(fromThread, &TMessageManager::DefaultManager());
  TObject sender;
  std::vector<int> got;
  const int id =
      TMessageManager::DefaultManager().SubscribeToMessage<TScaleChangedMessage>([&](TObject*, TMessageBase* AMessage) {
        got.push_back(static_cast<int>(static_cast<TScaleChangedMessage*>(AMessage)->Scale()));
      });
  fromThread->SendMessage(&sender, new TScaleChangedMessage(5));
  TMessageManager::DefaultManager().Unsubscribe(id);
  fromThread->SendMessage(&sender, new TScaleChangedMessage(6));
  EXPECT_EQ(got, std::vector<int>{5});
}

TEST_F(MessagingTest, DisposesTheMessageAndSkipsListenersRemovedDuringTheSend) {
  TMessageManager manager;
  int freed = 0, secondCalls = 0;
  int second = 0;
  // This listener removes the second one during the send; the second is never called, so a
  // listener removed mid-send is skipped.
  manager.SubscribeToMessage<TCountedMessage>([&](TObject*, TMessageBase*) { manager.Unsubscribe(second); });
  second = manager.SubscribeToMessage<TCountedMessage>([&](TObject*, TMessageBase*) { ++secondCalls; });

  TCountedMessage kept(&freed);
  // Passing false keeps the message alive, which is required here because kept lives on the stack.
  manager.SendMessage(nullptr, &kept, false);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(secondCalls, 0);

  // The remaining subscribers are now the first listener and this throwing one. The message is
  // still disposed when the exception leaves SendMessage.
  manager.SubscribeToMessage<TCountedMessage>([](TObject*, TMessageBase*) { throw EAbort("listener failed"); });
  EXPECT_THROW(manager.SendMessage(nullptr, new TCountedMessage(&freed)), EAbort);
  EXPECT_EQ(freed, 1);  // disposed although a listener raised
}

}  // namespace
