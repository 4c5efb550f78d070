// The log, progress and load-options windows, headless: the forms test hook stands in for
// the user and a fake clock for the progress window's pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Norvale.Utils.Dialogs.h"
#include "Norvale.WindowHooks.h"
#include "fmx/Dialogs.h"
#include "fmx/Forms.h"
#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

// Forms painted in a modal loop draw text, and fontconfig keeps its first configuration in
// blocks that nothing frees before exit: that library's own, not the engine's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using fmx::TAlignLayout;
using fmx::TMarginsF;
using Norvale::TLoadOptionsForm;
using Norvale::TLoggingForm;
using Norvale::TNorvaleLoadOptions;
using Norvale::TProgressForm;

// Compares the pointer against the framework's list of live forms and never dereferences it, so a
// pointer to a window that has already freed itself can be passed safely.
bool FormExists(const fmx::TCommonCustomForm* AForm) {
  const auto& forms = fmx::TCommonCustomForm::Forms();
  return std::find(forms.begin(), forms.end(), AForm) != forms.end();
}

int ThreadCount() {
  int count = 0;
  // On Linux each entry under /proc/self/task is one thread of this process; only the iterations
  // are counted, and the entry itself is unused.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The threads once a joined one has left: the kernel may list a thread for a moment after its
// join returned, so the count is read again (in real time) until it reaches AExpected.
int ThreadCountAfterJoin(int AExpected) {
  int count = ThreadCount();
  // Polls at most 2000 times with 5 ms real sleeps, about 10 seconds. std::this_thread::sleep_for
  // does not go through the installed fake clock, so this wait still works during the progress
  // tests. If the target is never reached, the last count is returned so the failing expectation
  // shows it.
  for (int i = 0; i < 2000 && count != AExpected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = ThreadCount();
  }
  return count;
}

class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing DISPLAY before the hooks go in means every test runs with no display server named
    // in the environment, so the windows must work without one.
    unsetenv("DISPLAY");
    // The hooks are installed again for each test; the hooks test relies on them being present at
    // its start, because it expects the progress, options and log windows to be shown through
    // them.
    Norvale::InstallWindowHooks();
  }
  // Runs the queued main-thread work a test left behind, such as the deferred free of a closed
  // window, so it cannot leak into the next test's form list or thread count.
  void TearDown() override { rtl::CheckSynchronize(); }
};

// --- the log window --------------------------------------------------------------------------------

using LoggingFormTest = DialogsTest;

// With reuse, all texts go to one shared window that takes the latest caption and text. Without
// reuse, each call creates its own window, which frees itself on close.
TEST_F(LoggingFormTest, ReuseShowsTheTextsInOneWindowWithoutReuseEachGetsItsOwn) {
  std::vector<fmx::TCommonCustomForm*> shown;
  fmx::TFormsTestHook hook;
  hook.OnShow = [&](fmx::TCommonCustomForm* AForm) { shown.push_back(AForm); };
  const fmx::TFormsTestHookScope scope(hook);

  TLoggingForm::Open("first", "one", true);
  // The second call reuses the visible shared window: its caption and memo are overwritten and no
  // new window appears.
  TLoggingForm::Open("second", "two", true);
  TLoggingForm* shared = TLoggingForm::Shared();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Caption(), "second");
  EXPECT_EQ(shared->Memo()->Text(), "two");
  EXPECT_TRUE(shared->Visible());
  // The second Open found the window visible: shown once.
  EXPECT_EQ(shown, std::vector<fmx::TCommonCustomForm*>{shared});

  shown.clear();
  // A false reuse flag never touches the shared window, which stays as it is.
  TLoggingForm::Open("a", "private a", false);
  TLoggingForm::Open("b", "private b", false);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0], shown[1]);
  EXPECT_NE(shown[0], shared);
  EXPECT_EQ(static_cast<TLoggingForm*>(shown[1])->Memo()->Text(), "private b");
  // Closing only queues the free; the windows are gone from the form list after CheckSynchronize
  // runs the queued work.
  for (fmx::TCommonCustomForm* form : shown) form->Close();
  rtl::CheckSynchronize();
  EXPECT_FALSE(FormExists(shown[0]));
  EXPECT_FALSE(FormExists(shown[1]));
}

TEST_F(LoggingFormTest, TheWindowIsASizeableToolWindowWithAReadOnlyConsolasMemo) {
  // Both kinds of window share the same layout, so the same checks run once for the shared window
  // and once for a private one.
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "shared" : "private");
    TLoggingForm* form = nullptr;
    fmx::TFormsTestHook hook;
    hook.OnShow = [&](fmx::TCommonCustomForm* AForm) { form = dynamic_cast<TLoggingForm*>(AForm); };
    const fmx::TFormsTestHookScope scope(hook);
    // A shared window left visible by an earlier test would not be shown again, so OnShow would
    // not fire and form would stay null. Hiding it first forces a fresh show.
    if (reuse && TLoggingForm::Shared()) TLoggingForm::Shared()->Hide();
    TLoggingForm::Open("title", "text", reuse);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->ClientWidth(), 640);
    EXPECT_EQ(form->ClientHeight(), 280);
    EXPECT_EQ(form->BorderStyle(), fmx::TFmxFormBorderStyle::SizeToolWin);
    EXPECT_EQ(form->Position(), fmx::TFormPosition::ScreenCenter);
    fmx::TMemo* memo = form->Memo();
    EXPECT_EQ(memo->Parent(), form);
    EXPECT_TRUE(memo->ReadOnly());
    EXPECT_EQ(memo->Align(), TAlignLayout::Client);
    EXPECT_EQ(memo->Margins(), TMarginsF::Create(4, 4, 4, 4));
    // The worked bounds: the 640 by 280 client area minus the 4-pixel margin on every side gives
    // left 4, top 4, right 640-4=636 and bottom 280-4=276.
    EXPECT_EQ(memo->BoundsRect(), fmx::TRectF::Create(4, 4, 636, 276));
    EXPECT_EQ(memo->Font()->Family(), "Consolas");
    EXPECT_EQ(memo->Font()->Size(), 10);
    form->Close();
    rtl::CheckSynchronize();
    // The private window frees itself; the shared one hides and comes back.
    EXPECT_EQ(FormExists(form), reuse);
    // Closing the shared window only hides it. The next reusing Open finds the same object, shows
    // it again and replaces its text.
    if (reuse) {
      EXPECT_FALSE(form->Visible());
      TLoggingForm::Open("again", "back", true);
      EXPECT_EQ(TLoggingForm::Shared(), form);
      EXPECT_TRUE(form->Visible());
      EXPECT_EQ(form->Memo()->Text(), "back");
    }
  }
}

// --- the progress window ---------------------------------------------------------------------------

using ProgressFormTest = DialogsTest;

// Drives the pause on the fake clock and records what the window showed.
struct TProgressScript {
  // Keeps only a reference to the clock, so the script must not outlive the TFakeClockScope it was
  // built from.
  explicit TProgressScript(rtl::TFakeClock& AClock) : Clock(AClock) {}
  rtl::TFakeClock& Clock;
  bool CloseAtOnce = false;
  bool Advanced = false;
  std::string Caption;
  std::string LabelAtEnd;
  std::vector<std::string> Messages;
  // The returned hook's lambdas capture this. The script must therefore outlive every
  // TFormsTestHookScope made from it, which is why each test declares the script before the scope.
  fmx::TFormsTestHook Hook() {
    fmx::TFormsTestHook hook;
    hook.OnShow = [this](fmx::TCommonCustomForm* AForm) {
      auto* form = dynamic_cast<TProgressForm*>(AForm);
      // Other forms shown during the test are ignored.
      if (!form) return;
      Caption = form->Caption();
      // The label is read at the moment the window hides, which is how the tests see its final
      // text, "Done", after the window is gone.
      form->OnHide = [this, form](rtl::TObject*) { LabelAtEnd = form->Label()->Text(); };
      // Closing inside the show callback ends the window before the worker's pause is over.
      if (CloseAtOnce) form->Close();
    };
    hook.OnModalPass = [this](fmx::TCommonCustomForm*) {
      // Once the worker sleeps on the clock, move the clock past the pause.
      if (Advanced) return;
      // Blocks until exactly one thread is sleeping on the fake clock, the worker's pause. If that
      // never happens, the ASSERT ends only this callback and fails the test.
      ASSERT_TRUE(Clock.WaitForSleepers(1));
      // Moving the fake clock by 1000 ticks wakes the worker. This advance is the only thing that
      // moves the clock, which is why the procedure later sees at least 1000 ticks elapsed.
      Clock.Advance(1000);
      Advanced = true;
    };
    // Collects every message box text the window raises, so the exception test can check that
    // exactly one was shown.
    hook.OnMessage = [this](const std::string& AText) { Messages.push_back(AText); };
    return hook;
  }
};

TEST_F(ProgressFormTest, TheProcedureRunsOnceOnTheMainThreadAfterTheSecondAndTheWindowShowsDone) {
  // Installs a fake clock for the scope; dereferencing the scope gives the TFakeClock that the
  // script advances.
  rtl::TFakeClockScope clock;
  TProgressScript script(*clock);
  const fmx::TFormsTestHookScope scope(script.Hook());
  // Taken before Open, so the count after the worker's join can be compared with the count without
  // it.
  const int threadsBefore = ThreadCount();
  const rtl::Int64 start = rtl::TickCount();
  int runs = 0;
  TProgressForm::Open("Loading model ...", [&](TProgressForm* AForm) {
    ++runs;
    EXPECT_TRUE(rtl::IsMainThread());
    // The tick count comes from the fake clock. Only the script's Advance(1000) moves it, so a
    // difference of at least 1000 shows the procedure ran after the pause ended.
    EXPECT_GE(rtl::TickCount() - start, 1000);
    ASSERT_NE(AForm, nullptr);
    EXPECT_EQ(AForm->Label()->Text(), "Loading model ...");
    EXPECT_EQ(AForm->ClientWidth(), 400);
    EXPECT_EQ(AForm->ClientHeight(), 168);
    EXPECT_EQ(AForm->BorderStyle(), fmx::TFmxFormBorderStyle::Single);
    EXPECT_TRUE(AForm->BorderIcons().Empty());
    EXPECT_EQ(AForm->Label()->Align(), TAlignLayout::Client);
    EXPECT_EQ(AForm->Label()->TextSettings()->HorzAlign(), fmx::TTextAlign::Center);
    EXPECT_EQ(AForm->Label()->TextSettings()->VertAlign(), fmx::TTextAlign::Center);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(script.Caption, "Loading model ...");
  EXPECT_EQ(script.LabelAtEnd, "Done");
  // The worker thread has been joined and the process is back to its earlier thread count; no
  // thread is left sleeping on the clock either.
  EXPECT_EQ(ThreadCountAfterJoin(threadsBefore), threadsBefore) << "the worker is gone";
  EXPECT_EQ(clock->Sleepers(), 0);
}

TEST_F(ProgressFormTest, AWindowClosedBeforeThePauseEndsStillRunsTheProcedureOnce) {
  rtl::TFakeClockScope clock;
  TProgressScript script(*clock);
  // The window is closed from OnShow, before the pause ends.
  script.CloseAtOnce = true;
  const fmx::TFormsTestHookScope scope(script.Hook());
  const int threadsBefore = ThreadCount();
  int runs = 0;
  TProgressForm::Open("Please wait, loading package ...", [&](TProgressForm* AForm) {
    ++runs;
    EXPECT_TRUE(rtl::IsMainThread());
    // Checked through the form list, so a freed window is detected without being dereferenced.
    EXPECT_TRUE(FormExists(AForm)) << "never on a freed window";
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ThreadCountAfterJoin(threadsBefore), threadsBefore);
}

// No hook scope is installed here, so there is no OnModalPass to advance the clock. The procedure
// still runs once and nothing is left sleeping on the fake clock.
TEST_F(ProgressFormTest, WithoutAHookTheWindowClosesAtOnceAndTheProcedureStillRuns) {
  rtl::TFakeClockScope clock;
  int runs = 0;
  TProgressForm::Open("Loading model ...", [&](TProgressForm*) { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock->Sleepers(), 0);
}

TEST_F(ProgressFormTest, AnExceptionOfTheProcedureIsLoggedAndShownAndTheWindowStillCloses) {
  rtl::TFakeClockScope clock;
  TProgressScript script(*clock);
  const fmx::TFormsTestHookScope scope(script.Hook());
  const rtl::TLogCapture log;
  // Open catches the procedure's exception instead of letting it escape.
  EXPECT_NO_THROW(TProgressForm::Open("Loading model ...", [](TProgressForm*) { throw rtl::Exception("boom"); }));
  EXPECT_TRUE(log.Contains("<ERROR> boom")) << log.Text();
  // The error is shown once as a message, with the same text that went to the log.
  EXPECT_EQ(script.Messages, std::vector<std::string>{"<ERROR> boom"});
  // The label still reads "Done" when the window hides, even after the failure.
  EXPECT_EQ(script.LabelAtEnd, "Done");
}

// --- the load-options window -----------------------------------------------------------------------

using LoadOptionsFormTest = DialogsTest;

TNorvaleLoadOptions SampleOptions() {
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create("/models/car.dae", nullptr, nullptr);
  options.ImportLights = true;
  options.ImportCameras = false;
  options.ImportAnimations = true;
  options.Caching = {Norvale::TAnimationCachingFlag::AllAttributes};
  // 512 by 512 is one of the listed sizes, so the combo selects "512 x 512 px".
  options.TextureLimits = fmx::TPoint{512, 512};
  options.AdditionalAnimations = {"/models/walk.dae", "/models/run.dae"};
  return options;
}

TEST_F(LoadOptionsFormTest, TheWindowHoldsTheControlTable) {
  // One expected control per row. A Height of -1 skips the height check for the client-aligned
  // list, whose height comes from layout; Most is the expected value of fmx::MostAlignedOf.
  struct TRow {
    const char* Name;
    fmx::TControl* Control;
    fmx::TFmxObject* Parent;
    TAlignLayout Align;
    bool Most;
    float Height;
    TMarginsF Margins;
    std::string Text;
  };
  const TMarginsF box = TMarginsF::Create(8, 8, 8, 8), first = TMarginsF::Create(8, 32, 8, 0),
                  later = TMarginsF::Create(8, 8, 8, 0);
  bool checked = false;
  fmx::TFormsTestHook hook;
  // The checks run during the modal loop, when the window is open and laid out. The OK click at
  // the end closes it, and the checked flag proves this callback ran.
  hook.OnModalPass = [&](fmx::TCommonCustomForm* AForm) {
    auto* f = dynamic_cast<TLoadOptionsForm*>(AForm);
    ASSERT_NE(f, nullptr);
    checked = true;
    EXPECT_EQ(f->Caption(), "Load Options ...");
    EXPECT_EQ(f->ClientWidth(), 640);
    EXPECT_EQ(f->ClientHeight(), 860);
    EXPECT_EQ(f->BorderStyle(), fmx::TFmxFormBorderStyle::Single);
    EXPECT_TRUE(f->BorderIcons().Empty());
    EXPECT_EQ(f->Position(), fmx::TFormPosition::ScreenCenter);
    const std::vector<TRow> rows = {
        {"file box", f->FileGroup(), f, TAlignLayout::Top, true, 80, box, "File"},
        {"file name", f->Filename(), f->FileGroup(), TAlignLayout::Top, true, 32, first, ""},
        {"textures box", f->TexGroup(), f, TAlignLayout::Top, false, 80, box, "Textures"},
        {"texture limits", f->TextureLimits(), f->TexGroup(), TAlignLayout::Top, false, 32, first, ""},
        {"import box", f->ImportGroup(), f, TAlignLayout::Top, false, 128, box, "Import"},
        {"lights", f->ImportLights(), f->ImportGroup(), TAlignLayout::Top, true, 32, first, "Import Lights"},
        {"cameras", f->ImportCameras(), f->ImportGroup(), TAlignLayout::Top, false, 32, later, "Import Cameras"},
        {"animations box", f->AnimGroup(), f, TAlignLayout::Top, false, 420, box, "Animations"},
        {"import animations", f->ImportAnims(), f->AnimGroup(), TAlignLayout::Top, true, 32, first, "Import Animations"},
        {"caching", f->Caching(), f->AnimGroup(), TAlignLayout::Top, false, 32, later, ""},
        {"compressed", f->CompressedCache(), f->AnimGroup(), TAlignLayout::Top, false, 32, later, "Compressed Cache"},
        {"additional box", f->AnimSubGroup(), f->AnimGroup(), TAlignLayout::Bottom, true, 256, box,
         "Additional Animations"},
        {"list", f->AnimationList(), f->AnimSubGroup(), TAlignLayout::Client, false, -1, TMarginsF::Create(8, 32, 8, 8),
         ""},
        {"remove", f->RemAnimBtn(), f->AnimSubGroup(), TAlignLayout::Bottom, false, 32, box, "Remove Animation"},
        {"add", f->AddAnimBtn(), f->AnimSubGroup(), TAlignLayout::Bottom, false, 32, TMarginsF::Create(8, 0, 8, 0),
         "Add Animation"},
        {"ok", f->OKButton(), f, TAlignLayout::Bottom, true, 32, TMarginsF::Create(8, 16, 8, 8), "OK"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      const TRow& r = rows[i];
      SCOPED_TRACE(r.Name);
      ASSERT_NE(r.Control, nullptr);
      EXPECT_EQ(r.Control->Parent(), r.Parent);
      EXPECT_EQ(r.Control->Align(), r.Align);
      EXPECT_EQ(fmx::MostAlignedOf(r.Control), r.Most);
      // Skips the height check only for the -1 row.
      if (r.Height > 0) {
        EXPECT_EQ(r.Control->Height(), r.Height);
      }
      EXPECT_EQ(fmx::MarginsOf(r.Control), r.Margins);
      if (auto* text = dynamic_cast<fmx::TTextControl*>(r.Control)) {
        EXPECT_EQ(text->Text(), r.Text);
      }
      // Creation order is the table's order.
      if (i > 0) {
        // Each control's ComponentIndex is above the previous row's, so the table order must match
        // creation order.
        EXPECT_LT(rows[i - 1].Control->ComponentIndex(), r.Control->ComponentIndex());
      }
    }
    EXPECT_EQ(f->Filename()->Text(), "/models/car.dae");
    EXPECT_TRUE(f->Filename()->ReadOnly());
    EXPECT_EQ(f->TextureLimits()->Items(),
              (std::vector<std::string>{"Unlimited", "128 x 128 px", "256 x 256 px", "512 x 512 px", "1024 x 1024 px",
                                        "2048 x 2048 px", "4096 x 4096 px"}));
    EXPECT_EQ(f->TextureLimits()->Selected(), "512 x 512 px");
    EXPECT_EQ(f->Caching()->Items(),
              (std::vector<std::string>{"No Caching", "All Attributes", "VertexPosition Only"}));
    EXPECT_EQ(f->Caching()->ItemIndex(), 1);
    EXPECT_TRUE(f->ImportLights()->IsChecked());
    EXPECT_FALSE(f->ImportCameras()->IsChecked());
    EXPECT_TRUE(f->ImportAnims()->IsChecked());
    EXPECT_FALSE(f->CompressedCache()->IsChecked());
    EXPECT_EQ(f->AnimationList()->Items(), (std::vector<std::string>{"/models/walk.dae", "/models/run.dae"}));
    // Laid out: the OK button at the bottom, the boxes from the top.
    EXPECT_EQ(f->OKButton()->BoundsRect(), fmx::TRectF::Create(8, 820, 632, 852));
    EXPECT_EQ(f->FileGroup()->BoundsRect(), fmx::TRectF::Create(8, 8, 632, 88));
    EXPECT_EQ(f->TexGroup()->BoundsRect().Top, 104);
    // Clicking OK ends the modal loop so Execute can return.
    f->OKButton()->Click();
  };
  const fmx::TFormsTestHookScope scope(hook);
  TLoadOptionsForm::Execute(SampleOptions());
  EXPECT_TRUE(checked);
}

TEST_F(LoadOptionsFormTest, ScriptedEditsComeBack) {
  fmx::TFormsTestHook hook;
  // Stands in for the user choosing two files in the open dialog; returning true counts as
  // confirming the selection.
  hook.OnOpenDialog = [](fmx::TOpenDialog* ADialog) {
    EXPECT_EQ(ADialog->Title(), "Select an animation file ...");
    EXPECT_EQ(ADialog->DefaultExt(), ".dae");
    EXPECT_TRUE(ADialog->Options().Contains(fmx::TOpenOption::ofAllowMultiSelect));
    EXPECT_TRUE(ADialog->Options().Contains(fmx::TOpenOption::ofPathMustExist));
    EXPECT_TRUE(ADialog->Options().Contains(fmx::TOpenOption::ofFileMustExist));
    ADialog->SetFiles({"/anims/jump.dae", "/anims/swim.dae"});
    return true;
  };
  hook.OnModalPass = [](fmx::TCommonCustomForm* AForm) {
    auto* f = dynamic_cast<TLoadOptionsForm*>(AForm);
    f->TextureLimits()->SetItemIndex(4);
    f->ImportLights()->Click();
    // Index 2, "VertexPosition Only", together with the compressed check box, gives the flags
    // VertexPosition and Compressed.
    f->Caching()->SetItemIndex(2);
    f->CompressedCache()->Click();
    // Drop both listed animations, add two new ones.
    f->AnimationList()->SetItemIndex(0);
    f->RemAnimBtn()->Click();
    f->AnimationList()->SetItemIndex(0);
    f->RemAnimBtn()->Click();
    f->RemAnimBtn()->Click();  // nothing selected: nothing happens
    // The add button opens the dialog answered by OnOpenDialog, which puts jump.dae and swim.dae
    // into the list.
    f->AddAnimBtn()->Click();
    f->OKButton()->Click();
  };
  const fmx::TFormsTestHookScope scope(hook);
  const TNorvaleLoadOptions result = TLoadOptionsForm::Execute(SampleOptions());
  EXPECT_EQ(result.TextureLimits, (fmx::TPoint{1024, 1024}));
  EXPECT_FALSE(result.ImportLights);
  EXPECT_FALSE(result.ImportCameras);
  EXPECT_TRUE(result.ImportAnimations);
  EXPECT_EQ(result.Caching, (Norvale::TAnimationCachingFlags{Norvale::TAnimationCachingFlag::VertexPosition,
                                                             Norvale::TAnimationCachingFlag::Compressed}));
  EXPECT_EQ(result.AdditionalAnimations, (std::vector<std::string>{"/anims/jump.dae", "/anims/swim.dae"}));
  // The model file name is read-only in the window and comes back as given.
  EXPECT_EQ(result.FileInfo.PathOrUID, "/models/car.dae");
  // The window freed itself.
  rtl::CheckSynchronize();
  // After the queued work runs, no load-options window remains in the form list.
  for (fmx::TCommonCustomForm* form : fmx::TCommonCustomForm::Forms())
    EXPECT_EQ(dynamic_cast<TLoadOptionsForm*>(form), nullptr);
}

TEST_F(LoadOptionsFormTest, UnchangedOptionsComeBackUnchangedWithAndWithoutAHook) {
  struct TCase {
    const char* Name;
    fmx::TPoint Limits;
    std::vector<std::string> Animations;
  };
  // Covers a listed texture size, a size the combo does not list (300 by 200) and zero for
  // unlimited; each must come back exactly as given.
  const std::vector<TCase> cases = {
      {"listed size", {512, 512}, {"/models/walk.dae"}},
      {"size not listed", {300, 200}, {}},
      {"unlimited", {0, 0}, {"/a.dae", "/b.dae"}},
  };
  for (const bool withHook : {true, false}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (withHook ? ", OK clicked" : ", no hook"));
      TNorvaleLoadOptions options = SampleOptions();
      options.TextureLimits = c.Limits;
      options.AdditionalAnimations = c.Animations;
      options.Caching = {Norvale::TAnimationCachingFlag::VertexPosition, Norvale::TAnimationCachingFlag::Compressed};
      fmx::TFormsTestHook hook;
      // With the hook, the window is ended through its modal result rather than a click. Without
      // it, nothing is clicked and Execute must still return the options as given.
      if (withHook) hook.OnModalPass = [](fmx::TCommonCustomForm* AForm) { AForm->SetModalResult(fmx::mrOk); };
      const fmx::TFormsTestHookScope scope(hook);
      const TNorvaleLoadOptions result = TLoadOptionsForm::Execute(options);
      EXPECT_EQ(result.TextureLimits, c.Limits);
      EXPECT_EQ(result.AdditionalAnimations, c.Animations);
      EXPECT_EQ(result.Caching, options.Caching);
      EXPECT_EQ(result.ImportLights, options.ImportLights);
      EXPECT_EQ(result.ImportCameras, options.ImportCameras);
      EXPECT_EQ(result.ImportAnimations, options.ImportAnimations);
      // Frees the closed window before the next case opens another.
      rtl::CheckSynchronize();
    }
  }
}

TEST_F(LoadOptionsFormTest, WithoutImportAnimationsTheGivenAnimationsStay) {
  fmx::TFormsTestHook hook;
  hook.OnModalPass = [](fmx::TCommonCustomForm* AForm) {
    auto* f = dynamic_cast<TLoadOptionsForm*>(AForm);
    // Unchecking "Import Animations" and then clearing the list must not wipe the given animation
    // files.
    f->ImportAnims()->Click();
    f->AnimationList()->Clear();
    f->OKButton()->Click();
  };
  const fmx::TFormsTestHookScope scope(hook);
  const TNorvaleLoadOptions result = TLoadOptionsForm::Execute(SampleOptions());
  EXPECT_FALSE(result.ImportAnimations);
  EXPECT_EQ(result.AdditionalAnimations, SampleOptions().AdditionalAnimations);
  // EditedOptions keeps the last options the window produced, so the unchecked box can be read
  // after Execute has returned.
  EXPECT_EQ(TLoadOptionsForm::EditedOptions().ImportAnimations, false);
}

// --- the hooks ---------------------------------------------------------------------------------------

using WindowHooksTest = DialogsTest;

TEST_F(WindowHooksTest, TheEngineReachesTheWindowsThroughTheHooks) {
  std::vector<std::string> shown;
  fmx::TFormsTestHook hook;
  hook.OnShow = [&](fmx::TCommonCustomForm* AForm) { shown.push_back(AForm->ClassName()); };
  const fmx::TFormsTestHookScope scope(hook);
  // Hides a shared log window left visible by an earlier test, so OpenLogWindow shows it again and
  // OnShow records it.
  if (TLoggingForm::Shared()) TLoggingForm::Shared()->Hide();
  int runs = 0;
  Norvale::RunWithProgress("Loading model ...", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  (void)Norvale::EditLoadOptions(SampleOptions());
  Norvale::OpenLogWindow("mat (TNorvaleDefaultMaterialSource) - failed to compile shader ...", "0:1 error", true);
  // The class names, in call order, show that each engine entry point reached its own window.
  EXPECT_EQ(shown, (std::vector<std::string>{"TProgressForm", "TLoadOptionsForm", "TLoggingForm"}));
  EXPECT_EQ(TLoggingForm::Shared()->Memo()->Text(), "0:1 error");
  TLoggingForm::Shared()->Close();
  rtl::CheckSynchronize();

  // Without hooks: a log line, the options as given, the procedure at once.
  const Norvale::TWindowHooks saved = Norvale::SetWindowHooks({});
  shown.clear();
  const rtl::TLogCapture log;
  Norvale::OpenLogWindow("title", "text", true);
  Norvale::RunWithProgress("x", [&] { ++runs; });
  EXPECT_EQ(Norvale::EditLoadOptions(SampleOptions()).TextureLimits, (fmx::TPoint{512, 512}));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(shown.empty());
  // With no hooks, the log window is replaced by a single log line that joins the title and the
  // text.
  EXPECT_TRUE(log.Contains("title: text"));
  Norvale::SetWindowHooks(saved);
}

}  // namespace
