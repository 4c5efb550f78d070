// Forms closing and running modally, the message and file dialogs, and the controls that
// dialogs are built from (check box, group box, edit, memo, list and combo box, margins),
// all headless: the test hook stands in for the user.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "fmx/Dialogs.h"
#include "fmx/Edit.h"
#include "fmx/Forms.h"
#include "fmx/Layouts.h"
#include "fmx/ListBox.h"
#include "fmx/Memo.h"
#include "fmx/StdCtrls.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

extern char** environ;

namespace {

using fmx::TAlignLayout;
using fmx::TMarginsF;
using fmx::TRectF;

// Compares pointer values only and never dereferences AForm, so it can be asked about a form that
// has already been freed, as the close and release tests below do.
bool FormExists(const fmx::TCommonCustomForm* AForm) {
  const auto& forms = fmx::TCommonCustomForm::Forms();
  return std::find(forms.begin(), forms.end(), AForm) != forms.end();
}

// Each test here starts with DISPLAY unset, so forms are headless, and ends by draining the
// main-thread queue, so frees queued by one test have run before the next begins.
class HeadlessFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("DISPLAY"); }
  void TearDown() override { rtl::CheckSynchronize(); }
};

// --- layout with margins ---------------------------------------------------------------------------

using MarginsLayoutTest = HeadlessFormsTest;

// Margins are given and rects read as (left, top, right, bottom): the rect's top is the space used
// by earlier docked siblings plus the child's own top margin.
struct TDockCase {
  const char* Name;
  TAlignLayout Align;
  // When set, the child docks before siblings that come earlier in child order.
  bool Most;
  TMarginsF Margins;
  TRectF Expected;  // in a 200 x 100 client area, after the fixed sibling below
};

// For example, "top after top": the label takes rows 0 to 10, so the child's top is 10 + 2 = 12,
// its bottom is 12 + 20 = 32, and its sides are 1 and 200 - 3 = 197. "right": the right side is
// 200 - 4 = 196 and the left is 196 - 30 = 166.
TEST_F(MarginsLayoutTest, ChildrenKeepTheirMarginsFreeAndMostAlignedOnesDockFirst) {
  // Each case: a plain Top child of height 10 comes first in child order, then the child
  // under test (height 20, width 30).
  const std::vector<TDockCase> cases = {
      {"top after top", TAlignLayout::Top, false, TMarginsF::Create(1, 2, 3, 4), TRectF::Create(1, 12, 197, 32)},
      {"most top before top", TAlignLayout::Top, true, TMarginsF::Create(1, 2, 3, 4), TRectF::Create(1, 2, 197, 22)},
      {"bottom", TAlignLayout::Bottom, false, TMarginsF::Create(8, 0, 8, 5), TRectF::Create(8, 75, 192, 95)},
      {"client", TAlignLayout::Client, false, TMarginsF::Create(8, 32, 8, 8), TRectF::Create(8, 42, 192, 92)},
      {"left", TAlignLayout::Left, false, TMarginsF::Create(4, 4, 4, 4), TRectF::Create(4, 14, 34, 96)},
      {"right", TAlignLayout::Right, false, TMarginsF::Create(4, 4, 4, 4), TRectF::Create(166, 14, 196, 96)},
      {"no margins", TAlignLayout::Top, false, TMarginsF{}, TRectF::Create(0, 10, 200, 30)},
  };
  for (const TDockCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
    form->SetClientSize(200, 100);
    auto* fixed = rtl::Create<fmx::TLabel>(form.get());
    fixed->SetParent(form.get());
    fixed->SetHeight(10);
    fixed->SetAlign(TAlignLayout::Top);
    auto* child = rtl::Create<fmx::TCheckBox>(form.get());
    child->SetParent(form.get());
    child->SetBounds(0, 0, 30, 20);
    child->SetMargins(c.Margins);
    child->SetMostAligned(c.Most);
    child->SetAlign(c.Align);
    // The width of 30 matters only for Left and Right; Top, Bottom and Client stretch across the
    // margins instead.
    EXPECT_EQ(child->BoundsRect(), c.Expected);
    // The fixed child moves below a most-top one.
    EXPECT_EQ(fixed->BoundsRect().Top, c.Most ? 26.0f : 0.0f);
  }
}

// The edit's rect is relative to the box. The box is 292 - 8 = 284 wide, so the edit's right side
// is 284 - 8 = 276, and its top is its own margin of 32.
TEST_F(MarginsLayoutTest, GroupBoxesLayOutTheirChildrenWithMargins) {
  const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
  form->SetClientSize(300, 200);
  auto* box = rtl::Create<fmx::TGroupBox>(form.get());
  box->SetParent(form.get());
  box->SetHeight(80);
  box->SetMargins(TMarginsF::Create(8, 8, 8, 8));
  box->SetAlign(TAlignLayout::Top);
  auto* edit = rtl::Create<fmx::TEdit>(form.get());
  edit->SetParent(box);
  edit->SetHeight(32);
  edit->SetMargins(TMarginsF::Create(8, 32, 8, 0));
  edit->SetAlign(TAlignLayout::Top);
  EXPECT_EQ(box->BoundsRect(), TRectF::Create(8, 8, 292, 88));
  EXPECT_EQ(edit->BoundsRect(), TRectF::Create(8, 32, 276, 64));
}

// --- controls --------------------------------------------------------------------------------------

using DialogControlsTest = HeadlessFormsTest;

// Two clicks flip the state twice, making two changes. Setting the state it already has adds no
// third change.
TEST_F(DialogControlsTest, CheckBoxesToggleOnClickAndReportChanges) {
  const rtl::TOwned<fmx::TCheckBox> box = rtl::CreateOwned<fmx::TCheckBox>(nullptr);
  int changes = 0;
  box->OnChange = [&](rtl::TObject*) { ++changes; };
  box->Click();
  EXPECT_TRUE(box->IsChecked());
  box->Click();
  EXPECT_FALSE(box->IsChecked());
  box->SetIsChecked(false);
  EXPECT_EQ(changes, 2);
}

// Deleting an item before the selection moves the index down but keeps the same text. Deleting the
// selected item clears the selection to -1 with empty text. Deleting after it leaves the selection
// alone.
TEST_F(DialogControlsTest, ItemListsKeepTheSelectionOnTheirItems) {
  struct TCase {
    const char* Name;
    int Select;
    int Delete;
    int ExpectedIndex;
    std::string ExpectedSelected;
  };
  const std::vector<TCase> cases = {
      {"delete before the selection", 2, 0, 1, "c"},
      {"delete the selection", 1, 1, -1, ""},
      {"delete after the selection", 0, 2, 0, "a"},
      {"no selection", -1, 0, -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const rtl::TOwned<fmx::TListBox> list = rtl::CreateOwned<fmx::TListBox>(nullptr);
    for (const char* item : {"a", "b", "c"}) list->Add(item);
    list->SetItemIndex(c.Select);
    list->Delete(c.Delete);
    EXPECT_EQ(list->Count(), 2);
    EXPECT_EQ(list->ItemIndex(), c.ExpectedIndex);
    EXPECT_EQ(list->Selected(), c.ExpectedSelected);
  }
  const rtl::TOwned<fmx::TComboBox> combo = rtl::CreateOwned<fmx::TComboBox>(nullptr);
  combo->Add("x");
  // A combo box with one item turns the out-of-range index 5 into -1 rather than throwing. Delete
  // and Item do throw on a bad index.
  combo->SetItemIndex(5);
  EXPECT_EQ(combo->ItemIndex(), -1);
  EXPECT_THROW(combo->Delete(1), rtl::EArgumentOutOfRangeException);
  EXPECT_THROW((void)combo->Item(-1), rtl::EArgumentOutOfRangeException);
}

// Six Top-aligned children of height 32 stack down the 120 x 200 client area: memo at 0, edit at
// 32, list at 64, then combo, check box and group box.
TEST_F(DialogControlsTest, ControlsPaintIntoTheFormsBackBuffer) {
  const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
  form->SetClientSize(120, 200);
  auto add = [&](fmx::TControl* AControl) {
    AControl->SetParent(form.get());
    AControl->SetHeight(32);
    AControl->SetAlign(TAlignLayout::Top);
  };
  auto* memo = rtl::Create<fmx::TMemo>(form.get());
  memo->SetText("line 1\nline 2");
  add(memo);
  auto* edit = rtl::Create<fmx::TEdit>(form.get());
  edit->SetText("edit");
  add(edit);
  auto* list = rtl::Create<fmx::TListBox>(form.get());
  list->Add("item");
  list->SetItemIndex(0);
  add(list);
  auto* combo = rtl::Create<fmx::TComboBox>(form.get());
  combo->Add("combo");
  combo->SetItemIndex(0);
  add(combo);
  auto* check = rtl::Create<fmx::TCheckBox>(form.get());
  check->SetIsChecked(true);
  add(check);
  auto* group = rtl::Create<fmx::TGroupBox>(form.get());
  group->SetText("group");
  add(group);
  form->Show();
  form->ProcessPaint();
  EXPECT_FALSE(form->HasPendingPaint());
  // The list's selected row is drawn in its highlight colour.
  const rtl::TOwned<fmx::TBitmap> shot(form->MakeScreenshot());
  fmx::TBitmapData data;
  // ASSERT rather than EXPECT, so that Unmap and the pixel read run only on a successful map.
  ASSERT_TRUE(shot->Map(fmx::TMapAccess::Read, data));
  // Row 64 + 18 lies inside the list, which starts at 64, on its selected first item; column 110
  // is inside the 120-wide client area. Each scanline is read as 32-bit pixels.
  const auto pixel = reinterpret_cast<const std::uint32_t*>(data.GetScanline(64 + 18))[110];
  shot->Unmap(data);
  EXPECT_EQ(pixel, 0xFFCCE4F7u);
}

// --- closing and modal loops ------------------------------------------------------------------------

using ModalFormTest = HeadlessFormsTest;

// With no hook, the loop closes the form on its first pass through the full close sequence: show,
// then close query, close and hide. The result is mrCancel.
TEST_F(ModalFormTest, WithoutAHookAHeadlessModalFormClosesAtOnceAsByItsCloseBox) {
  const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
  std::vector<std::string> events;
  form->OnShow = [&](rtl::TObject*) { events.push_back("show"); };
  form->OnCloseQuery = [&](rtl::TObject*, bool&) { events.push_back("query"); };
  form->OnClose = [&](rtl::TObject*, fmx::TCloseAction&) { events.push_back("close"); };
  form->OnHide = [&](rtl::TObject*) { events.push_back("hide"); };
  EXPECT_EQ(form->ShowModal(), fmx::mrCancel);
  EXPECT_EQ(events, (std::vector<std::string>{"show", "query", "close", "hide"}));
  EXPECT_FALSE(form->Visible());
  EXPECT_FALSE(form->Modal());
}

// The hook runs once per loop pass. Each pass sets mrOk, which starts a close that OnCloseQuery
// may still refuse.
TEST_F(ModalFormTest, TheHookDrivesTheLoopUntilClosingIsAllowed) {
  const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
  int shown = 0, passes = 0, queries = 0;
  // The first query gives 1 > 1, which refuses the close; the second gives 2 > 1, which allows it.
  form->OnCloseQuery = [&](rtl::TObject*, bool& ACanClose) { ACanClose = ++queries > 1; };
  fmx::TFormsTestHook hook;
  hook.OnShow = [&](fmx::TCommonCustomForm* AForm) {
    EXPECT_EQ(AForm, form.get());
    EXPECT_TRUE(AForm->Modal());
    ++shown;
  };
  hook.OnModalPass = [&](fmx::TCommonCustomForm* AForm) {
    if (++passes == 1) {
      // The loop is already running, so a second ShowModal on the same form must throw.
      EXPECT_THROW(AForm->ShowModal(), rtl::EInvalidOperation) << "one modal loop at a time";
    }
    AForm->SetModalResult(fmx::mrOk);
  };
  const fmx::TFormsTestHookScope scope(hook);
  EXPECT_EQ(form->ShowModal(), fmx::mrOk);
  // The first close was refused: the loop went round once more.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(queries, 2);
}

// caNone leaves the form shown. caHide hides it. caFree hides it and queues the free, so the form
// still exists until CheckSynchronize runs.
TEST_F(ModalFormTest, ActionsOfOnCloseDecideWhatClosingDoes) {
  struct TCase {
    const char* Name;
    fmx::TCloseAction Action;
    bool Visible;
    bool Freed;
  };
  const std::vector<TCase> cases = {
      {"none", fmx::TCloseAction::caNone, true, false},
      {"hide", fmx::TCloseAction::caHide, false, false},
      {"free", fmx::TCloseAction::caFree, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* form = rtl::Create<fmx::TForm>(nullptr);
    // Captures c by reference; this holds because each form is closed within its own loop pass.
    form->OnClose = [&](rtl::TObject*, fmx::TCloseAction& AAction) { AAction = c.Action; };
    form->Show();
    form->Close();
    EXPECT_EQ(form->Visible(), c.Visible);
    // Freeing waits for the main-thread queue.
    EXPECT_TRUE(FormExists(form));
    rtl::CheckSynchronize();
    EXPECT_EQ(!FormExists(form), c.Freed);
    // Forms that closing did not free are freed here, so nothing outlives the case.
    if (!c.Freed) rtl::Free(form);
  }
}

// Release queues a free, and a direct Free runs first. The queued free must then find the form
// gone: the queue runs with no second free, and the form is no longer registered.
TEST_F(ModalFormTest, AFormFreedBeforeItsReleaseRunsIsNotFreedTwice) {
  auto* form = rtl::Create<fmx::TForm>(nullptr);
  form->Release();
  rtl::Free(form);
  rtl::CheckSynchronize();
  EXPECT_FALSE(FormExists(form));
}

// With no display, the virtual screen is 1920 x 1080: left = (1920 - 400) / 2 = 760 and top =
// (1080 - 168) / 2 = 456.
TEST_F(ModalFormTest, ScreenCentredFormsAreCentredOnTheVirtualScreenHeadless) {
  const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
  form->SetClientSize(400, 168);
  form->SetPosition(fmx::TFormPosition::ScreenCenter);
  form->Show();
  EXPECT_EQ(form->Left(), (1920 - 400) / 2);
  EXPECT_EQ(form->Top(), (1080 - 168) / 2);
}

// --- dialogs ----------------------------------------------------------------------------------------

using MessageDialogTest = HeadlessFormsTest;

// With an OnMessage hook, ShowMessage hands over the text and does nothing else. The OnShow check
// proves no form was shown, and the log check proves the text was not logged.
TEST_F(MessageDialogTest, TheHookGetsTheTextAndNoBoxIsBuilt) {
  std::vector<std::string> texts;
  fmx::TFormsTestHook hook;
  hook.OnMessage = [&](const std::string& AText) { texts.push_back(AText); };
  hook.OnShow = [&](fmx::TCommonCustomForm*) { ADD_FAILURE() << "no box without need"; };
  const fmx::TFormsTestHookScope scope(hook);
  const rtl::TLogCapture log;
  fmx::ShowMessage("Failed to load model data: x");
  EXPECT_EQ(texts, std::vector<std::string>{"Failed to load model data: x"});
  EXPECT_FALSE(log.Contains("Failed to load"));
}

// This hook has no OnMessage, so a real modal box is built. The pass reads the label's text and
// clicks the only button, which ends the loop. The form count afterwards shows the box was freed.
TEST_F(MessageDialogTest, AModalBoxWithTheTextAndOKIsShownAndClosed) {
  std::string shownText;
  fmx::TFormsTestHook hook;
  hook.OnModalPass = [&](fmx::TCommonCustomForm* AForm) {
    for (fmx::TFmxObject* child : AForm->ChildrenList()) {
      if (auto* label = dynamic_cast<fmx::TLabel*>(child)) shownText = label->Text();
      if (auto* button = dynamic_cast<fmx::TButton*>(child)) {
        EXPECT_EQ(button->Text(), "OK");
        button->Click();
      }
    }
  };
  const fmx::TFormsTestHookScope scope(hook);
  const size_t before = fmx::TCommonCustomForm::Forms().size();
  fmx::ShowMessage("hello");
  EXPECT_EQ(shownText, "hello");
  EXPECT_EQ(fmx::TCommonCustomForm::Forms().size(), before);
}

// ShowMessage called on another thread neither reaches the hook nor builds a box; only the log
// receives the text.
TEST_F(MessageDialogTest, OffTheMainThreadTheTextGoesToTheLog) {
  bool handed = false;
  fmx::TFormsTestHook hook;
  hook.OnMessage = [&](const std::string&) { handed = true; };
  const fmx::TFormsTestHookScope scope(hook);
  const rtl::TLogCapture log;
  std::thread worker([] { fmx::ShowMessage("from a worker"); });
  worker.join();
  EXPECT_FALSE(handed);
  EXPECT_TRUE(log.Contains("from a worker"));
}

// Without any hook, the headless box closes at once as in the modal-form test, and the log keeps
// the text. The form count afterwards shows no box is left.
TEST_F(MessageDialogTest, HeadlessWithoutAHookTheBoxClosesAndTheLogKeepsTheText) {
  const rtl::TLogCapture log;
  const size_t before = fmx::TCommonCustomForm::Forms().size();
  fmx::ShowMessage("nobody sees this");
  EXPECT_TRUE(log.Contains("nobody sees this"));
  EXPECT_EQ(fmx::TCommonCustomForm::Forms().size(), before);
}

using OpenDialogTest = HeadlessFormsTest;

// Execute returns the hook's answer only when at least one file was chosen. Without
// ofAllowMultiSelect, only the first chosen file is kept. FileName is the first of Files.
TEST_F(OpenDialogTest, TheHookChoosesTheFiles) {
  struct TCase {
    const char* Name;
    bool MultiSelect;
    bool Answer;
    std::vector<std::string> Chosen;
    bool Expected;
    std::vector<std::string> ExpectedFiles;
  };
  const std::vector<TCase> cases = {
      {"several", true, true, {"a.dae", "b.dae"}, true, {"a.dae", "b.dae"}},
      {"one only", false, true, {"a.dae", "b.dae"}, true, {"a.dae"}},
      {"cancel", true, false, {"a.dae"}, false, {"a.dae"}},
      {"nothing chosen", true, true, {}, false, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const rtl::TOwned<fmx::TOpenDialog> dialog = rtl::CreateOwned<fmx::TOpenDialog>(nullptr);
    dialog->SetTitle("Pick");
    if (c.MultiSelect) dialog->SetOptions({fmx::TOpenOption::ofAllowMultiSelect});
    fmx::TFormsTestHook hook;
    hook.OnOpenDialog = [&](fmx::TOpenDialog* ADialog) {
      EXPECT_EQ(ADialog->Title(), "Pick");
      ADialog->SetFiles(c.Chosen);
      return c.Answer;
    };
    const fmx::TFormsTestHookScope scope(hook);
    EXPECT_EQ(dialog->Execute(), c.Expected);
    // Guarded because front() needs a non-empty list, and only the cases expecting true have one.
    if (c.Expected) {
      EXPECT_EQ(dialog->Files(), c.ExpectedFiles);
      EXPECT_EQ(dialog->FileName(), c.ExpectedFiles.front());
    }
  }
  const rtl::TOwned<fmx::TOpenDialog> dialog = rtl::CreateOwned<fmx::TOpenDialog>(nullptr);
  // With no hook and no display, Execute answers as a cancel would.
  EXPECT_FALSE(dialog->Execute()) << "no hook, no chooser: Cancel";
}

// --- with a display ---------------------------------------------------------------------------------

TEST(ModalWindowTest, AModalFormGetsAWindowCentredOnTheScreenAndItsCloseBoxEndsTheLoop) {
  // The server under test has a 1280 x 1024 screen, so the expected position is (1280 - 400) / 2 =
  // 440 and (1024 - 168) / 2 = 428.
  nvtest::TXvfb xvfb;
  if (!xvfb.Running()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
  {
    // The inner block ends the form's life before xvfb's, so the form's window goes while its
    // server still runs.
    const rtl::TOwned<fmx::TForm> form = rtl::CreateOwned<fmx::TForm>(nullptr);
    form->SetClientSize(400, 168);
    form->SetPosition(fmx::TFormPosition::ScreenCenter);
    bool hadWindow = false;
    fmx::TFormsTestHook hook;
    hook.OnModalPass = [&](fmx::TCommonCustomForm* AForm) {
      // On the first pass the form must already own a native window. WindowCloseRequested then
      // closes it as its close box would, which ends the loop with mrCancel.
      hadWindow = AForm->HasWindow() && AForm->Handle()->NativeWindow() != 0;
      AForm->WindowCloseRequested();
    };
    const fmx::TFormsTestHookScope scope(hook);
    EXPECT_EQ(form->ShowModal(), fmx::mrCancel);
    EXPECT_TRUE(hadWindow);
    EXPECT_FALSE(form->Visible());
    EXPECT_EQ(form->Left(), (1280 - 400) / 2);
    EXPECT_EQ(form->Top(), (1024 - 168) / 2);
  }
}

}  // namespace
