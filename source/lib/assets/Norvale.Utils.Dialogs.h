// Module Norvale.Utils.Dialogs: three small windows built in code. TLoggingForm shows a
// text (shader logs), TProgressForm shows a message while a procedure runs on the main
// thread after a pause of 1000 ms on the tick source (model and package loading), and
// TLoadOptionsForm edits model load options.
//
// InstallWindowHooks points the engine's window hooks (Norvale.WindowHooks) at them; the
// module does that when the program starts, and programs may call it again.
//
// Headless the windows run unshown (see fmx/Forms.h for the test hook).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Norvale.DefTypes.h"
#include "fmx/Dialogs.h"
#include "fmx/Edit.h"
#include "fmx/Forms.h"
#include "fmx/ListBox.h"
#include "fmx/Memo.h"
#include "fmx/StdCtrls.h"
#include "rtl/Threads.h"

namespace Norvale {

void InstallWindowHooks();

class TLoggingForm : public fmx::TForm {
  NV_CLASS(TLoggingForm, fmx::TForm)
 public:
  explicit TLoggingForm(rtl::TComponent* AOwner);

  // Shows AMessage under ATitle: in a new window that frees itself when closed, or with
  // AReuse in the one shared window (made on first use; closing it hides it).
  static void Open(const std::string& ATitle, const std::string& AMessage, bool AReuse);
  // The shared window; nullptr before the first reusing Open.
  static TLoggingForm* Shared();

  fmx::TMemo* Memo() const { return FMemo; }

 private:
  fmx::TMemo* FMemo = nullptr;
};

class TProgressForm;
using TProgressProc = std::function<void(TProgressForm* AForm)>;

class TProgressForm : public fmx::TForm {
  NV_CLASS(TProgressForm, fmx::TForm)
 public:
  explicit TProgressForm(rtl::TComponent* AOwner);
  ~TProgressForm() override;

  // Shows AText modally; 1000 ms after the window shows, AProc runs on the main thread with
  // the window, then the window shows "Done" and closes. Returns once AProc has run and the
  // window is gone: a window closed before the pause ends runs AProc at once. An exception
  // of AProc is logged and shown as "<ERROR> " and its message, and does not leave Open.
  static void Open(const std::string& AText, const TProgressProc& AProc);

  fmx::TLabel* Label() const { return FLabel; }

 private:
  void StartTask();
  // On the main thread: runs the procedure once.
  void RunProc();
  void TaskDone();

  fmx::TLabel* FLabel = nullptr;
  TProgressProc FProc;
  bool FProcRan = false;
  rtl::TOwned<rtl::TThread> FTask;
};

class TLoadOptionsForm : public fmx::TForm {
  NV_CLASS(TLoadOptionsForm, fmx::TForm)
 public:
  explicit TLoadOptionsForm(rtl::TComponent* AOwner);

  // Edits a copy of AOpts in the modal window and returns the edited copy. The texture
  // limits item matching AOpts is selected (none for sizes not listed: the limits are then
  // kept) and the list shows AOpts' additional animations.
  static TNorvaleLoadOptions Execute(const TNorvaleLoadOptions& AOpts);
  // The options of the last Execute.
  static const TNorvaleLoadOptions& EditedOptions();

  fmx::TGroupBox* FileGroup() const { return FFileGroup; }
  fmx::TGroupBox* TexGroup() const { return FTexGroup; }
  fmx::TGroupBox* ImportGroup() const { return FImportGroup; }
  fmx::TGroupBox* AnimGroup() const { return FAnimGroup; }
  fmx::TGroupBox* AnimSubGroup() const { return FAnimSubGroup; }
  fmx::TEdit* Filename() const { return FFilename; }
  fmx::TComboBox* TextureLimits() const { return FTextureLimits; }
  fmx::TComboBox* Caching() const { return FCaching; }
  fmx::TCheckBox* ImportLights() const { return FImportLights; }
  fmx::TCheckBox* ImportCameras() const { return FImportCameras; }
  fmx::TCheckBox* ImportAnims() const { return FImportAnims; }
  fmx::TCheckBox* CompressedCache() const { return FCompressedCache; }
  fmx::TListBox* AnimationList() const { return FAnimationList; }
  fmx::TButton* RemAnimBtn() const { return FRemAnimBtn; }
  fmx::TButton* AddAnimBtn() const { return FAddAnimBtn; }
  fmx::TButton* OKButton() const { return FOKButton; }

 private:
  void Build(const TNorvaleLoadOptions& AOpts);
  void ApplyControls();
  void AddAnimations();
  void RemoveAnimation();

  fmx::TGroupBox* FFileGroup = nullptr;
  fmx::TGroupBox* FTexGroup = nullptr;
  fmx::TGroupBox* FImportGroup = nullptr;
  fmx::TGroupBox* FAnimGroup = nullptr;
  fmx::TGroupBox* FAnimSubGroup = nullptr;
  fmx::TEdit* FFilename = nullptr;
  fmx::TComboBox* FTextureLimits = nullptr;
  fmx::TComboBox* FCaching = nullptr;
  fmx::TCheckBox* FImportLights = nullptr;
  fmx::TCheckBox* FImportCameras = nullptr;
  fmx::TCheckBox* FImportAnims = nullptr;
  fmx::TCheckBox* FCompressedCache = nullptr;
  fmx::TListBox* FAnimationList = nullptr;
  fmx::TButton* FRemAnimBtn = nullptr;
  fmx::TButton* FAddAnimBtn = nullptr;
  fmx::TButton* FOKButton = nullptr;
};

}  // namespace Norvale
