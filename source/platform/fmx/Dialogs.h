// The framework's dialogs: the modal message box (ShowMessage) and the file-open dialog.
//
// Headless, a test hook (TFormsTestHook in Forms.h) answers them: ShowMessage hands it the
// text, TOpenDialog::Execute asks it for the files. Without a hook a headless message box
// closes at once, as by its close box (its text goes to the log, where it is not lost), and
// a file dialog answers Cancel.
#pragma once

#include <string>
#include <vector>

#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/TypInfo.h"

namespace fmx {

// Shows AText in a modal box with an OK button and returns when it is closed. Called off
// the main thread it writes AText to the log instead.
void ShowMessage(const std::string& AText);

enum class TOpenOption : std::uint8_t {
  ofReadOnly, ofOverwritePrompt, ofHideReadOnly, ofNoChangeDir, ofShowHelp, ofNoValidate, ofAllowMultiSelect,
  ofExtensionDifferent, ofPathMustExist, ofFileMustExist, ofCreatePrompt, ofShareAware, ofNoReadOnlyReturn,
  ofNoTestFileCreate, ofNoNetworkButton, ofNoLongNames, ofOldStyleDialog, ofNoDereferenceLinks, ofEnableIncludeNotify,
  ofEnableSizing, ofDontAddToRecent, ofForceShowHidden
};
using TOpenOptions = rtl::TSet<TOpenOption>;

class TOpenDialog : public rtl::TComponent {
  NV_CLASS(TOpenDialog, rtl::TComponent)
 public:
  explicit TOpenDialog(rtl::TComponent* AOwner);

  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& AValue) { FTitle = AValue; }
  const std::string& DefaultExt() const { return FDefaultExt; }
  void SetDefaultExt(const std::string& AValue) { FDefaultExt = AValue; }
  const std::string& Filter() const { return FFilter; }
  void SetFilter(const std::string& AValue) { FFilter = AValue; }
  TOpenOptions Options() const { return FOptions; }
  void SetOptions(TOpenOptions AValue) { FOptions = AValue; }
  // The first chosen file.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& AValue) { FFileName = AValue; }
  // Every chosen file (several only with ofAllowMultiSelect).
  const std::vector<std::string>& Files() const { return FFiles; }
  void SetFiles(const std::vector<std::string>& AValue);

  // Lets the user choose; true when files were chosen. The test hook answers when set;
  // otherwise there is no file chooser on this platform and the answer is Cancel.
  bool Execute();

 private:
  std::string FTitle;
  std::string FDefaultExt;
  std::string FFilter;
  TOpenOptions FOptions{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing};
  std::string FFileName;
  std::vector<std::string> FFiles;
};

}  // namespace fmx
