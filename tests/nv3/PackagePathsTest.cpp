// Package file names: folder macros, folders relative to the program, the write probe, and
// loading by setting the name (through the design-time runner when the manager is designed).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.Utils.Dialogs.h"
#include "fmx/Forms.h"
#include "common/TestSupport.h"
#include "rtl/Classes.h"
#include "rtl/Paths.h"

#include "nv3/AssetFixtures.h"

using namespace Norvale;
using nvtest::MessageOf;

namespace {

// The XDG folders point into the test's own folder while it runs.
struct PackagePaths : nvtest::AssetFiles {
  // The variables are saved before setenv so the destructor can restore them. user-dirs.dirs,
  // under XDG_CONFIG_HOME, points the documents and download folders at docs and dl.
  PackagePaths() {
    Save("XDG_CONFIG_HOME");
    Save("XDG_DATA_DIRS");
    std::filesystem::create_directories(Dir.File("config"));
    std::filesystem::create_directories(Dir.File("docs/models"));
    std::filesystem::create_directories(Dir.File("dl"));
    std::ofstream(Dir.File("config/user-dirs.dirs"))
        << "XDG_DOCUMENTS_DIR=\"" << Dir.File("docs") << "\"\nXDG_DOWNLOAD_DIR=\"" << Dir.File("dl") << "\"\n";
    setenv("XDG_CONFIG_HOME", Dir.File("config").c_str(), 1);
    setenv("XDG_DATA_DIRS", Dir.File("public").c_str(), 1);
  }
  // Each variable is reset or unset as it was found. The design runner is cleared too, because a
  // test's runner may capture locals that no longer exist after the test.
  ~PackagePaths() override {
    for (const auto& [name, value] : Saved)
      if (value.second)
        setenv(name.c_str(), value.first.c_str(), 1);
      else
        unsetenv(name.c_str());
    TNorvaleAssetsManager::SetDesignLoadRunner(nullptr);
  }
  void Save(const std::string& AName) {
    const char* v = getenv(AName.c_str());
    // The flag tells a variable that was set to an empty value apart from one that was not set.
    Saved[AName] = {v ? v : "", v != nullptr};
  }
  std::map<std::string, std::pair<std::string, bool>> Saved;
  TNorvaleAssetsManager Manager{nullptr};
};

// The table shows, by its results, that macros match in any letter case, that "\" becomes "/",
// that an unknown macro or a lone "{" is left as written, and that a macro can appear more than
// once.
TEST_F(PackagePaths, MacrosExpandToTheirFolders) {
  const std::string docs = Dir.File("docs") + "/";
  const std::string lib = rtl::TPath::GetLibraryPath() + "/";
  const struct {
    std::string Name, Expanded;
  } cases[] = {
      {"{DOCS}/models/pack.zip", docs + "models/pack.zip"},
      {"{docs}/models/pack.zip", docs + "models/pack.zip"},
      {"{DOCS}\\models\\pack.zip", docs + "models/pack.zip"},
      {"{UNKNOWN}/a.zip", "{UNKNOWN}/a.zip"},
      {"a{b.zip", "a{b.zip"},
      {"{UNKNOWN}\\{DOCS}a.zip", "{UNKNOWN}/" + docs + "a.zip"},
      {"{DOCS}{DOCS}", docs + docs},
      {"{HOME}x", Dir.File("config") + "/x"},
      {"{ASSETS}x", Dir.File("config") + "/assets/x"},
      {"{LIB}x", lib + "x"},
      {"{PUBLIC}x", Dir.File("public") + "/x"},
      {"{DOWNLOADS}x", Dir.File("dl") + "/x"},
      {"{SHARED_DOCS}x", Dir.File("public") + "/x"},
      {"{SHARED_DOWNLOADS}x", Dir.File("public") + "/x"},
  };
  // The name is streamed with each failure so it is clear which case failed.
  for (const auto& c : cases) EXPECT_EQ(TNorvaleAssetsPackage::ExpandPackagePath(c.Name), c.Expanded) << c.Name;
  // An unknown macro on its own comes back unchanged.
  EXPECT_EQ(TNorvaleAssetsPackage::ExpandPackagePathMacro("{NOPE}"), "{NOPE}");
}

// A name without a macro is resolved against the library path, with its backslashes turned into
// slashes.
TEST_F(PackagePaths, RelativeNamesResolveAgainstTheProgramsFolder) {
  const std::string lib = rtl::TPath::GetLibraryPath() + "/";
  EXPECT_EQ(TNorvaleAssetsPackage::ResolvePackagePath("pack.zip"), lib + "pack.zip");
  EXPECT_EQ(TNorvaleAssetsPackage::ResolvePackagePath("sub\\pack.zip"), lib + "sub/pack.zip");
  EXPECT_EQ(TNorvaleAssetsPackage::ResolvePackagePath("{DOCS}/pack.zip"), Dir.File("docs") + "/pack.zip");
}

// The folder check writes a probe named chk.tmp. When it is refused, the package keeps an empty
// name and no archive.
TEST_F(PackagePaths, TheWriteProbeRefusesAndLeavesNoName) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  // A leftover probe file: refused, and the file survives.
  Write("docs/chk.tmp", "mine");
  EXPECT_EQ(MessageOf([&] { package->SetFilename("{DOCS}/pack.zip"); }),
            "Failed to read/write package - missing write-access in folder: " + Dir.File("docs") + "/");
  EXPECT_EQ(package->Filename(), "");
  std::ifstream kept(Dir.File("docs/chk.tmp"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  // A missing folder.
  EXPECT_EQ(MessageOf([&] { package->SetFilename(Dir.File("nowhere/pack.zip")); }),
            "Failed to read/write package - missing write-access in folder: " + Dir.File("nowhere") + "/");
  EXPECT_EQ(package->Filename(), "");
  EXPECT_FALSE(package->HasArchive());
  // A writable folder leaves no probe behind.
  EXPECT_TRUE(TNorvaleAssetsPackage::HasFolderWriteAccess(Dir.File("dl")));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("dl/chk.tmp")));
}

TEST_F(PackagePaths, SettingTheNameLoadsTheArchive) {
  const std::string file = Dir.File("docs/models/pack.zip");
  {
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("pack");
    package->SetFilename("{DOCS}/models/pack.zip");  // missing: an empty archive is made
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(package->Filename(), "{DOCS}/models/pack.zip");
    package->AddAssetFromFile(Write("note.txt", "hello"));
  }
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->SetFilename("{DOCS}/models/pack.zip");
  EXPECT_EQ(package->Filename(), "{DOCS}/models/pack.zip");
  EXPECT_EQ(package->GetGroup(4)->Assets().Count(), 1);

  // A designing manager loads through the runner the dialogs install.
  std::vector<std::string> texts;
  // The runner records the text and runs the load at once, so the assertions below see the result
  // of the load.
  TNorvaleAssetsManager::SetDesignLoadRunner([&](const std::string& AText, const std::function<void()>& AProc) {
    texts.push_back(AText);
    AProc();
  });
  TNorvaleAssetsManager designed(nullptr);
  // The runner is used only by a manager in design mode.
  designed.SetDesigning(true);
  TNorvaleAssetsPackage* shown = designed.AddEmptyPackage("pack");
  shown->SetFilename(file);
  EXPECT_EQ(texts, std::vector<std::string>{"Please wait, loading package ..."});
  EXPECT_EQ(shown->GetGroup(4)->Assets().Count(), 1);

  // Without a runner the progress window shows the text (headless: closed at once, the load
  // still runs).
  TNorvaleAssetsManager::SetDesignLoadRunner(nullptr);
  std::vector<std::string> windows;
  fmx::TFormsTestHook hook;
  hook.OnShow = [&](fmx::TCommonCustomForm* AForm) {
    if (auto* progress = dynamic_cast<TProgressForm*>(AForm)) windows.push_back(progress->Label()->Text());
  };
  // The scope holds the hook only until the end of the test.
  const fmx::TFormsTestHookScope scope(hook);
  TNorvaleAssetsPackage* windowed = designed.AddEmptyPackage("again");
  windowed->SetFilename(file);
  EXPECT_EQ(windows, std::vector<std::string>{"Please wait, loading package ..."});
  EXPECT_EQ(windowed->GetGroup(4)->Assets().Count(), 1);
}

// Decision: after Close the archive is opened under the expanded name.
TEST_F(PackagePaths, TheArchiveAfterCloseIsTheExpandedFile) {
  TNorvaleAssetsPackage* package = Manager.AddEmptyPackage("pack");
  package->SetFilename("{DOCS}/pack.zip");
  package->Close();
  // Archive()->Id() is the expanded path, while Filename, as the test above shows, keeps the
  // macro.
  EXPECT_EQ(package->Archive()->Id(), Dir.File("docs") + "/pack.zip");
}

}  // namespace
