/*
 * ShowMessage sends its text to one of three places, in this order: the log when called off the
 * main thread, the test hook's OnMessage when one is set, or a modal form. The form is 360×120,
 * has a word-wrapped label and a bottom OK button, and stays open until OK sets its modal result.
 * TOpenDialog keeps FileName equal to the first entry of Files, or empty when there are none.
 * SetFiles keeps that rule, and so does Execute after the hook fills the list. Without a hook,
 * Execute returns false.
 */
#include "fmx/Dialogs.h"

#include "fmx/StdCtrls.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

namespace fmx {

NV_IMPLEMENT_CLASS(TOpenDialog, "FMX.Dialogs")

void ShowMessage(const std::string& AText) {
  // Boxes, like every window, belong to the main thread; elsewhere the text goes to the log.
  if (!rtl::IsMainThread()) {
    rtl::Log.d(AText);
    return;
  }
  // When the hook is set it receives the text in place of the box, and no form is built.
  if (const auto onMessage = FormsTestHook().OnMessage) {
    onMessage(AText);
    return;
  }
  // Headless and undriven the box closes unseen: the log keeps the text.
  if (!FormsTestHook().OnModalPass && Headless()) rtl::Log.d(AText);
  // The form belongs to this function and is freed when ShowMessage returns, which is only after
  // ShowModal ends.
  const rtl::TOwned<TForm> form = rtl::CreateOwned<TForm>(nullptr);
  form->SetBorderStyle(TFmxFormBorderStyle::Single);
  form->SetBorderIcons({});
  form->SetPosition(TFormPosition::ScreenCenter);
  form->SetClientSize(360, 120);
  auto* label = rtl::Create<TLabel>(form.get());
  label->SetParent(form.get());
  label->SetAlign(TAlignLayout::Client);
  label->SetMargins(TMarginsF::Create(12, 12, 12, 4));
  label->TextSettings()->SetWordWrap(true);
  label->SetText(AText);
  auto* ok = rtl::Create<TButton>(form.get());
  ok->SetParent(form.get());
  ok->SetAlign(TAlignLayout::Bottom);
  ok->SetMargins(TMarginsF::Create(140, 4, 140, 12));
  ok->SetHeight(28);
  ok->SetText("OK");
  TForm* owner = form.get();
  // Setting the modal result is what ends ShowModal. The raw pointer stays usable because the form
  // lives until after the modal loop returns.
  ok->OnClick = [owner](rtl::TObject*) { owner->SetModalResult(mrOk); };
  form->ShowModal();
}

// --- TOpenDialog ---------------------------------------------------------------------------------

TOpenDialog::TOpenDialog(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

void TOpenDialog::SetFiles(const std::vector<std::string>& AValue) {
  FFiles = AValue;
  FFileName = FFiles.empty() ? std::string() : FFiles.front();
}

bool TOpenDialog::Execute() {
  if (const auto onOpen = FormsTestHook().OnOpenDialog) {
    // Cleared so the hook fills Files from empty, for example through SetFiles. A hook that
    // returns true but adds no file still makes Execute return false.
    FFiles.clear();
    if (!onOpen(this)) return false;
    // For example, a hook that gives three files without ofAllowMultiSelect leaves only the first,
    // and FileName becomes that file.
    if (!FOptions.Contains(TOpenOption::ofAllowMultiSelect) && FFiles.size() > 1) FFiles.resize(1);
    FFileName = FFiles.empty() ? std::string() : FFiles.front();
    return !FFiles.empty();
  }
  return false;
}

}  // namespace fmx
