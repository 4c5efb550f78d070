/*
 * Implements the engine's window hooks with three code-built forms, and registers them during
 * static initialisation through GHooksInstalled. TLoggingForm either reuses one global window
 * (GSharedLog) or makes a self-freeing one for each call. TProgressForm runs modally: OnShow
 * starts a worker thread that sleeps and then synchronises back to run the procedure, so the call
 * returns only after the procedure has run and the thread has been joined. TLoadOptionsForm copies
 * the options into a function-local static (GOptions), lets the controls edit them, writes the
 * controls back in OnClose, and returns that static.
 */
#include "Norvale.Utils.Dialogs.h"

#include <array>
#include <exception>

#include "Norvale.WindowHooks.h"
#include "rtl/Log.h"

namespace Norvale {

NV_IMPLEMENT_CLASS(TLoggingForm, "Norvale.Utils.Dialogs")
NV_IMPLEMENT_CLASS(TProgressForm, "Norvale.Utils.Dialogs")
NV_IMPLEMENT_CLASS(TLoadOptionsForm, "Norvale.Utils.Dialogs")

using fmx::TAlignLayout;
using fmx::TMarginsF;

// Each call builds a fresh set of the three lambdas and moves it into SetWindowHooks.
void InstallWindowHooks() {
  TWindowHooks hooks;
  hooks.OpenLogWindow = [](const std::string& ATitle, const std::string& AMessage, bool AReuse) {
    TLoggingForm::Open(ATitle, AMessage, AReuse);
  };
  hooks.EditLoadOptions = [](const TNorvaleLoadOptions& AOptions) { return TLoadOptionsForm::Execute(AOptions); };
  hooks.RunWithProgress = [](const std::string& AText, const std::function<void()>& AProc) {
    // A window is a main-thread thing; elsewhere the procedure just runs.
    if (!rtl::IsMainThread()) {
      // An empty std::function is skipped rather than called, since calling it would throw
      // std::bad_function_call.
      if (AProc) AProc();
      return;
    }
    // Capturing AProc by reference holds because Open returns only after the procedure has run and
    // the worker thread is joined, while AProc is still in scope.
    TProgressForm::Open(AText, [&AProc](TProgressForm*) {
      if (AProc) AProc();
    });
  };
  SetWindowHooks(std::move(hooks));
}

namespace {
// The flag exists only to run InstallWindowHooks while this file's statics are initialised, before
// main.
const bool GHooksInstalled = [] {
  InstallWindowHooks();
  return true;
}();

// A control owned by AForm (which frees it), shown in AParent.
template <class T>
T* AddControl(fmx::TCommonCustomForm* AForm, fmx::TFmxObject* AParent, TAlignLayout AAlign, const TMarginsF& AMargins,
              rtl::Integer AHeight = 0) {
  T* control = rtl::Create<T>(AForm);
  control->SetParent(AParent);
  // A zero or negative height leaves the control's own default height.
  if (AHeight > 0) control->SetHeight(static_cast<fmx::Single>(AHeight));
  control->SetMargins(AMargins);
  control->SetAlign(AAlign);
  return control;
}

// Called only from catch blocks with std::current_exception(); rethrowing is the way to reach the
// message of a std::exception, and other thrown types get fixed text.
std::string ExceptionText(std::exception_ptr AException) {
  try {
    std::rethrow_exception(AException);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// --- TLoggingForm ----------------------------------------------------------------------------------

namespace {
// OnDestroy of the shared window resets this to nullptr, so a later reusing Open builds a new
// window instead of touching a freed one.
TLoggingForm* GSharedLog = nullptr;
}  // namespace

TLoggingForm::TLoggingForm(rtl::TComponent* AOwner) : fmx::TForm(AOwner) {}

TLoggingForm* TLoggingForm::Shared() { return GSharedLog; }

void TLoggingForm::Open(const std::string& ATitle, const std::string& AMessage, bool AReuse) {
  // Without AReuse a new window is always made, even when a shared one exists.
  TLoggingForm* form = AReuse ? GSharedLog : nullptr;
  if (!form) {
    // Owned by the application object, so a shared window that is only ever hidden is freed with
    // it.
    form = rtl::Create<TLoggingForm>(fmx::Application);
    form->SetBorderStyle(fmx::TFmxFormBorderStyle::SizeToolWin);
    form->SetClientSize(640, 280);
    form->SetPosition(fmx::TFormPosition::ScreenCenter);
    form->FMemo = rtl::Create<fmx::TMemo>(form);
    form->FMemo->SetParent(form);
    form->FMemo->SetReadOnly(true);
    form->FMemo->SetMargins(TMarginsF::Create(4, 4, 4, 4));
    form->FMemo->SetAlign(TAlignLayout::Client);
    form->FMemo->Font()->SetFamily("Consolas");
    form->FMemo->Font()->SetSize(10);
    if (AReuse) {
      // The framework's own closing (hide) applies; the window stays for the next text.
      GSharedLog = form;
      form->OnDestroy = [](rtl::TObject*) { GSharedLog = nullptr; };
    } else {
      // caFree makes each non-reused window free itself when the user closes it; nothing else
      // holds its pointer.
      form->OnCloseQuery = [](rtl::TObject*, bool& ACanClose) { ACanClose = true; };
      form->OnClose = [](rtl::TObject*, fmx::TCloseAction& AAction) { AAction = fmx::TCloseAction::caFree; };
    }
  }
  // Caption and memo text are replaced, not appended, so a reused window shows only the latest
  // message.
  form->SetCaption(ATitle);
  form->FMemo->SetText(AMessage);
  form->Show();
  form->BringToFront();
}

// --- TProgressForm ---------------------------------------------------------------------------------

namespace {

// The pause before the procedure: a worker sleeps on the tick source, then hands the rest
// to the main thread and waits for it there.
class TProgressTask final : public rtl::TThread {
  NV_CLASS(TProgressTask, rtl::TThread)
 public:
  // Constructed with true and started only by StartTask, once the form is shown.
  explicit TProgressTask(std::function<void()> ADone) : rtl::TThread(true), FDone(std::move(ADone)) {}

 protected:
  void Execute() override {
    Sleep(1000);
    // After Open has called Terminate because the window closed early, the worker exits here
    // without handing anything over.
    if (Terminated()) return;
    Synchronize([this] { FDone(); });
  }

 private:
  std::function<void()> FDone;
};
NV_IMPLEMENT_CLASS(TProgressTask, "Norvale.Utils.Dialogs")

}  // namespace

TProgressForm::TProgressForm(rtl::TComponent* AOwner) : fmx::TForm(AOwner) {}

TProgressForm::~TProgressForm() = default;

void TProgressForm::Open(const std::string& AText, const TProgressProc& AProc) {
  // No component owner: TOwned frees the form when Open returns, after the thread below has been
  // joined, because the task's lambda holds the form's this.
  rtl::TOwned<TProgressForm> form = rtl::CreateOwned<TProgressForm>(nullptr);
  form->SetCaption(AText);
  form->SetClientSize(400, 168);
  form->SetBorderStyle(fmx::TFmxFormBorderStyle::Single);
  form->SetBorderIcons({});
  form->SetPosition(fmx::TFormPosition::ScreenCenter);
  form->FLabel = rtl::Create<fmx::TLabel>(form.get());
  form->FLabel->SetParent(form.get());
  form->FLabel->SetAlign(TAlignLayout::Client);
  form->FLabel->TextSettings()->SetHorzAlign(fmx::TTextAlign::Center);
  form->FLabel->TextSettings()->SetVertAlign(fmx::TTextAlign::Center);
  form->FLabel->SetText(AText);
  form->FProc = AProc;
  TProgressForm* self = form.get();
  form->OnCloseQuery = [](rtl::TObject*, bool& ACanClose) { ACanClose = true; };
  // caHide rather than caFree, since the TOwned above frees the form; freeing on close would free
  // it twice.
  form->OnClose = [](rtl::TObject*, fmx::TCloseAction& AAction) { AAction = fmx::TCloseAction::caHide; };
  // StartTask ignores repeated shows because it returns early once FTask exists.
  form->OnShow = [self](rtl::TObject*) { self->StartTask(); };
  form->ShowModal();
  // Closed before the pause ended: the procedure still runs, once, while the window exists.
  if (!form->FProcRan) form->RunProc();
  if (form->FTask) {
    form->FTask->Terminate();
    form->FTask->WaitFor();  // runs a hand-over already queued (it finds the work done)
    // The thread object is freed before the form, so no thread is left holding the form's pointer.
    form->FTask.reset();
  }
}

void TProgressForm::StartTask() {
  if (FTask) return;
  FTask.reset(rtl::Create<TProgressTask>([this] { TaskDone(); }));
  FTask->Start();
}

void TProgressForm::RunProc() {
  // The flag is set before the call, so the procedure never runs twice, even if it throws or
  // TaskDone follows an early run.
  if (FProcRan) return;
  FProcRan = true;
  if (!FProc) return;
  try {
    FProc(this);
  } catch (...) {
    // Swallowing the exception lets TaskDone still show "Done" and end the modal loop.
    const std::string text = "<ERROR> " + ExceptionText(std::current_exception());
    rtl::Log.d(text);
    fmx::ShowMessage(text);
  }
}

void TProgressForm::TaskDone() {
  RunProc();
  FLabel->SetText("Done");
  // Ends ShowModal; the window is then hidden by OnClose and freed by Open.
  SetModalResult(fmx::mrOk);
}

// --- TLoadOptionsForm ------------------------------------------------------------------------------

namespace {

TNorvaleLoadOptions& GOptions() {
  // One options object is shared by every Execute; EditedOptions hands out this same object.
  static TNorvaleLoadOptions options;
  return options;
}

// The texture limits of the items of the "Textures" box, in item order.
constexpr std::array<rtl::Integer, 7> GTextureSizes{0, 128, 256, 512, 1024, 2048, 4096};

}  // namespace

TLoadOptionsForm::TLoadOptionsForm(rtl::TComponent* AOwner) : fmx::TForm(AOwner) {}

const TNorvaleLoadOptions& TLoadOptionsForm::EditedOptions() { return GOptions(); }

TNorvaleLoadOptions TLoadOptionsForm::Execute(const TNorvaleLoadOptions& AOpts) {
  // Copying in first means anything the controls do not write back keeps its value from AOpts.
  GOptions() = AOpts;
  // Freed through caFree in OnClose, or right here if Build throws.
  auto* form = rtl::Create<TLoadOptionsForm>(nullptr);
  try {
    form->Build(AOpts);
  } catch (...) {
    rtl::Free(form);
    throw;
  }
  form->OnShow = [](rtl::TObject*) {
    if (fmx::Application) fmx::Application->ProcessMessages();
  };
  form->OnCloseQuery = [](rtl::TObject*, bool& ACanClose) { ACanClose = true; };
  // Writing back in OnClose catches every way of closing, not only the OK button.
  form->OnClose = [form](rtl::TObject*, fmx::TCloseAction& AAction) {
    form->ApplyControls();
    AAction = fmx::TCloseAction::caFree;
  };
  form->ShowModal();
  return GOptions();
}

void TLoadOptionsForm::Build(const TNorvaleLoadOptions& AOpts) {
  SetCaption("Load Options ...");
  SetClientSize(640, 860);
  SetBorderStyle(fmx::TFmxFormBorderStyle::Single);
  SetBorderIcons({});
  SetPosition(fmx::TFormPosition::ScreenCenter);

  const TMarginsF boxMargins = TMarginsF::Create(8, 8, 8, 8);
  // The first control of a box sits 32 below the box top; each later one sits 8 below the one
  // before.
  const TMarginsF first = TMarginsF::Create(8, 32, 8, 0);
  const TMarginsF later = TMarginsF::Create(8, 8, 8, 0);

  FFileGroup = AddControl<fmx::TGroupBox>(this, this, TAlignLayout::Top, boxMargins, 80);
  FFileGroup->SetMostAligned(true);
  FFileGroup->SetText("File");
  FFilename = AddControl<fmx::TEdit>(this, FFileGroup, TAlignLayout::Top, first, 32);
  FFilename->SetMostAligned(true);
  FFilename->SetReadOnly(true);
  FFilename->SetText(AOpts.FileInfo.PathOrUID);

  FTexGroup = AddControl<fmx::TGroupBox>(this, this, TAlignLayout::Top, boxMargins, 80);
  FTexGroup->SetText("Textures");
  FTextureLimits = AddControl<fmx::TComboBox>(this, FTexGroup, TAlignLayout::Top, first, 32);
  // Item order must match GTextureSizes. For example, 512 x 512 selects item 3, while 512 x 256
  // matches nothing and selects no item.
  for (const char* item : {"Unlimited", "128 x 128 px", "256 x 256 px", "512 x 512 px", "1024 x 1024 px",
                           "2048 x 2048 px", "4096 x 4096 px"})
    FTextureLimits->Add(item);
  // The item of the given limits; none when they are not among the items.
  for (size_t i = 0; i < GTextureSizes.size(); ++i)
    if (AOpts.TextureLimits.X == GTextureSizes[i] && AOpts.TextureLimits.Y == GTextureSizes[i])
      FTextureLimits->SetItemIndex(static_cast<rtl::Integer>(i));

  FImportGroup = AddControl<fmx::TGroupBox>(this, this, TAlignLayout::Top, boxMargins, 128);
  FImportGroup->SetText("Import");
  FImportLights = AddControl<fmx::TCheckBox>(this, FImportGroup, TAlignLayout::Top, first, 32);
  FImportLights->SetMostAligned(true);
  FImportLights->SetText("Import Lights");
  FImportLights->SetIsChecked(AOpts.ImportLights);
  FImportCameras = AddControl<fmx::TCheckBox>(this, FImportGroup, TAlignLayout::Top, later, 32);
  FImportCameras->SetText("Import Cameras");
  FImportCameras->SetIsChecked(AOpts.ImportCameras);

  FAnimGroup = AddControl<fmx::TGroupBox>(this, this, TAlignLayout::Top, boxMargins, 420);
  FAnimGroup->SetText("Animations");
  FImportAnims = AddControl<fmx::TCheckBox>(this, FAnimGroup, TAlignLayout::Top, first, 32);
  FImportAnims->SetMostAligned(true);
  FImportAnims->SetText("Import Animations");
  FImportAnims->SetIsChecked(AOpts.ImportAnimations);
  FCaching = AddControl<fmx::TComboBox>(this, FAnimGroup, TAlignLayout::Top, later, 32);
  for (const char* item : {"No Caching", "All Attributes", "VertexPosition Only"}) FCaching->Add(item);
  // AllAttributes is tested first, so options holding both flags show "All Attributes".
  if (AOpts.Caching.Contains(TAnimationCachingFlag::AllAttributes))
    FCaching->SetItemIndex(1);
  else if (AOpts.Caching.Contains(TAnimationCachingFlag::VertexPosition))
    FCaching->SetItemIndex(2);
  else
    FCaching->SetItemIndex(0);
  FCompressedCache = AddControl<fmx::TCheckBox>(this, FAnimGroup, TAlignLayout::Top, later, 32);
  FCompressedCache->SetText("Compressed Cache");
  FCompressedCache->SetIsChecked(AOpts.Caching.Contains(TAnimationCachingFlag::Compressed));

  FAnimSubGroup = AddControl<fmx::TGroupBox>(this, FAnimGroup, TAlignLayout::Bottom, boxMargins, 256);
  FAnimSubGroup->SetMostAligned(true);
  FAnimSubGroup->SetText("Additional Animations");
  FAnimationList = AddControl<fmx::TListBox>(this, FAnimSubGroup, TAlignLayout::Client, TMarginsF::Create(8, 32, 8, 8), 128);
  for (const std::string& name : AOpts.AdditionalAnimations) FAnimationList->Add(name);
  FRemAnimBtn = AddControl<fmx::TButton>(this, FAnimSubGroup, TAlignLayout::Bottom, boxMargins, 32);
  FRemAnimBtn->SetText("Remove Animation");
  FRemAnimBtn->OnClick = [this](rtl::TObject*) { RemoveAnimation(); };
  FAddAnimBtn = AddControl<fmx::TButton>(this, FAnimSubGroup, TAlignLayout::Bottom, TMarginsF::Create(8, 0, 8, 0), 32);
  FAddAnimBtn->SetText("Add Animation");
  FAddAnimBtn->OnClick = [this](rtl::TObject*) { AddAnimations(); };

  FOKButton = AddControl<fmx::TButton>(this, this, TAlignLayout::Bottom, TMarginsF::Create(8, 16, 8, 8), 32);
  FOKButton->SetMostAligned(true);
  FOKButton->SetText("OK");
  // Only ends the modal loop; the options are written when the form closes.
  FOKButton->OnClick = [this](rtl::TObject*) { SetModalResult(fmx::mrOk); };
}

void TLoadOptionsForm::AddAnimations() {
  const rtl::TOwned<fmx::TOpenDialog> dialog = rtl::CreateOwned<fmx::TOpenDialog>(nullptr);
  dialog->SetTitle("Select an animation file ...");
  dialog->SetDefaultExt(".dae");
  dialog->SetOptions({fmx::TOpenOption::ofAllowMultiSelect, fmx::TOpenOption::ofPathMustExist,
                      fmx::TOpenOption::ofFileMustExist});
  // Cancelling adds nothing; chosen files are appended without checking for duplicates.
  if (!dialog->Execute()) return;
  for (const std::string& file : dialog->Files()) FAnimationList->Add(file);
}

void TLoadOptionsForm::RemoveAnimation() {
  // An ItemIndex of -1 (nothing selected) leaves the list as it is.
  if (FAnimationList->ItemIndex() >= 0) FAnimationList->Delete(FAnimationList->ItemIndex());
}

void TLoadOptionsForm::ApplyControls() {
  TNorvaleLoadOptions& options = GOptions();
  // No item selected: the limits stay as they came.
  const rtl::Integer limits = FTextureLimits->ItemIndex();
  if (limits >= 0) {
    // Item 0 ("Unlimited") maps to size 0, giving limits {0, 0}.
    const rtl::Integer size = GTextureSizes[static_cast<size_t>(limits)];
    options.TextureLimits = fmx::TPoint{size, size};
  }
  options.ImportLights = FImportLights->IsChecked();
  options.ImportCameras = FImportCameras->IsChecked();
  options.ImportAnimations = FImportAnims->IsChecked();
  // Cases 1 and 2 touch only their two flags; any other index (0, or -1 with nothing selected)
  // clears every caching flag. The compressed flag is then set from its box either way.
  switch (FCaching->ItemIndex()) {
    case 1:
      options.Caching.Include(TAnimationCachingFlag::AllAttributes);
      options.Caching.Exclude(TAnimationCachingFlag::VertexPosition);
      break;
    case 2:
      options.Caching.Include(TAnimationCachingFlag::VertexPosition);
      options.Caching.Exclude(TAnimationCachingFlag::AllAttributes);
      break;
    default:
      options.Caching = {};
      break;
  }
  if (FCompressedCache->IsChecked())
    options.Caching.Include(TAnimationCachingFlag::Compressed);
  else
    options.Caching.Exclude(TAnimationCachingFlag::Compressed);
  // With animations unchecked the list is not written back, so AdditionalAnimations keeps its
  // value from AOpts.
  if (FImportAnims->IsChecked()) options.AdditionalAnimations = FAnimationList->Items();
  SetModalResult(fmx::mrOk);
}

}  // namespace Norvale
