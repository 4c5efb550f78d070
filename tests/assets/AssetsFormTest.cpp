// An assets manager in a form description: its packages with their file names, groups and
// events are written and read back, and a package named in a description loads its archive
// once the whole description is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "common/TestSupport.h"
#include "rtl/Classes.h"
#include "rtl/Rtti.h"
#include "runtime/TempDir.h"

using namespace Norvale;

namespace {

class TPackageForm : public rtl::TComponent {
  NV_CLASS(TPackageForm, rtl::TComponent)
  NV_PUBLISHED_METHODS_DECL(TPackageForm)
 public:
  using rtl::TComponent::TComponent;
  std::vector<TNorvalePackageEvent> After;
  void PackageBefore(rtl::TObject*, TNorvalePackageEvent, rtl::TObject*) {}
  void PackageAfter(rtl::TObject*, TNorvalePackageEvent AEvent, rtl::TObject*) { After.push_back(AEvent); }
};

}  // namespace

NV_IMPLEMENT_CLASS(TPackageForm, "AssetsFormTest")
NV_PUBLISHED_METHODS(TPackageForm) {
  return {
      Method("PackageBefore", &TPackageForm::PackageBefore),
      Method("PackageAfter", &TPackageForm::PackageAfter),
  };
}

namespace {

struct AssetsForm : testing::Test {
  AssetsForm() { InitializeAssetsManager(); }
  ~AssetsForm() override { FinalizeAssetsManager(); }

  // An archive at AName holding one text asset in its MISC group.
  std::string MakePackage(const std::string& AName) {
    const std::string note = Dir.File("note.txt");
    std::ofstream(note) << "hello";
    TNorvaleAssetsManager writer(nullptr);
    TNorvaleAssetsPackage* package = writer.AddEmptyPackage("writer");
    package->SetFilename(Dir.File(AName));
    package->AddAssetFromFile(note);
    return Dir.File(AName);
  }

  // What a description keeps of the packages: file name, groups (name, class, number of
  // assets) and the handlers bound to the events.
  static std::string Describe(TNorvaleAssetsManager* AManager) {
    std::string text;
    for (int i = 0; i < AManager->Packages()->Count(); ++i) {
      TNorvaleAssetsPackage* package = AManager->Packages()->Items(i);
      text += "package '" + package->Filename() + "' before=" +
              rtl::MethodName(rtl::GetPropValue(package, "OnModifyBefore")) +
              " after=" + rtl::MethodName(rtl::GetPropValue(package, "OnModifyAfter")) + "\n";
      for (int g = 0; g < package->Groups()->Count(); ++g) {
        TNorvaleAssetsGroup* group = package->Groups()->Items(g);
        text += "  " + group->Descr() + ": " + group->AssetClassName() + " " +
                std::to_string(group->Assets().Count()) + "\n";
      }
    }
    return text;
  }

  nvtest::TTempDir Dir;
};

TEST_F(AssetsForm, AManagerWithItsPackagesIsWrittenAndReadBackEqual) {
  const std::string file = MakePackage("pack.zip");
  ASSERT_EQ(rtl::GetClass("TNorvaleAssetsManager"), TNorvaleAssetsManager::StaticClass());

  rtl::TOwned<TPackageForm> form(rtl::Create<TPackageForm>(nullptr));
  form->SetName("Form");
  auto* manager = rtl::Create<TNorvaleAssetsManager>(form.get());
  manager->SetName("Assets");
  TNorvaleAssetsPackage* onFile = manager->AddEmptyPackage("first");
  onFile->SetFilename(file);
  rtl::SetPropValue(onFile, "OnModifyBefore", rtl::MethodAddress(form.get(), "PackageBefore"));
  rtl::SetPropValue(onFile, "OnModifyAfter", rtl::MethodAddress(form.get(), "PackageAfter"));
  // In memory, with a group of its own; OnModify is the after event under a second name.
  TNorvaleAssetsPackage* inMemory = manager->AddEmptyPackage("second");
  rtl::Create<TNorvaleAssetsGroup>(inMemory->Groups(), TNorvaleMiscAsset::StaticClass())->SetDescr("NOTES");
  rtl::SetPropValue(inMemory, "OnModify", rtl::MethodAddress(form.get(), "PackageAfter"));
  ASSERT_EQ(onFile->GetGroup(std::string("MISC"))->Assets().Count(), 1);

  const std::string text = rtl::WriteComponentText(form.get());
  EXPECT_NE(text.find("Filename = '" + file + "'"), std::string::npos) << text;
  EXPECT_NE(text.find("DisplayName = 'NOTES'"), std::string::npos) << text;
  EXPECT_NE(text.find("OnModifyAfter = PackageAfter"), std::string::npos) << text;
  EXPECT_EQ(text.find("OnModify ="), std::string::npos) << text;

  rtl::TOwned<TPackageForm> read(rtl::Create<TPackageForm>(nullptr));
  rtl::ReadComponentText(text, read.get());
  auto* readManager = dynamic_cast<TNorvaleAssetsManager*>(read->FindComponent("Assets"));
  ASSERT_NE(readManager, nullptr);
  EXPECT_EQ(Describe(readManager), Describe(manager));
  EXPECT_EQ(rtl::WriteComponentText(read.get()), text);
  // The archive was loaded once, after the events were bound.
  EXPECT_EQ(std::count(read->After.begin(), read->After.end(), TNorvalePackageEvent::PackageLoad), 1);
}

// Descriptions written by hand: the archive is loaded after the whole description, in
// whatever order its properties come; a package that cannot be loaded fails the read with
// its name, after the other packages were loaded.
TEST_F(AssetsForm, PackagesNamedInADescriptionLoadTheirArchives) {
  const std::string file = MakePackage("pack.zip");
  std::ofstream(Dir.File("damaged.zip")) << "not a zip archive";
  const std::string misc = "item DisplayName = 'MISC' AssetClassName = 'TNorvaleMiscAsset' end";
  const struct {
    const char* Name;
    std::string Items;
    std::vector<int> MiscAssets;  // per package
    std::string Failure;          // a part of the message raised, "" for none
  } cases[] = {
      {"the file name alone", "item Filename = '" + file + "' end", {1}, ""},
      {"the groups after the file name", "item Filename = '" + file + "' Groups = <" + misc + "> end", {1}, ""},
      {"the groups before the file name", "item Groups = <" + misc + "> Filename = '" + file + "' end", {1}, ""},
      {"a missing file in a folder that exists",
       "item Filename = '" + Dir.File("new.zip") + "' end item Filename = '" + file + "' end", {0, 1}, ""},
      {"a missing folder",
       "item Filename = '" + Dir.File("nowhere/pack.zip") + "' end item Filename = '" + file + "' end", {0, 1},
       "Error reading Assets.Packages[0].Filename: Failed to read/write package - missing write-access in folder: " +
           Dir.File("nowhere") + "/"},
      {"a damaged archive",
       "item Filename = '" + file + "' end item Filename = '" + Dir.File("damaged.zip") + "' end", {1, 0},
       "Error reading Assets.Packages[1].Filename: Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TPackageForm> form(rtl::Create<TPackageForm>(nullptr));
    const std::string message = nvtest::MessageOf([&] {
      rtl::ReadComponentText("object Form: TPackageForm\n  object Assets: TNorvaleAssetsManager\n    Packages = <" +
                                 c.Items + ">\n  end\nend\n",
                             form.get());
    });
    if (c.Failure.empty())
      EXPECT_EQ(message, "(no exception)");
    else
      EXPECT_EQ(message.find(c.Failure), 0u) << message;
    auto* manager = dynamic_cast<TNorvaleAssetsManager*>(form->FindComponent("Assets"));
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->Packages()->Count(), static_cast<int>(c.MiscAssets.size()));
    for (int i = 0; i < manager->Packages()->Count(); ++i) {
      TNorvaleAssetsPackage* package = manager->Packages()->Items(i);
      ASSERT_NE(package->GetGroup(std::string("MISC")), nullptr);
      EXPECT_EQ(package->GetGroup(std::string("MISC"))->Assets().Count(), c.MiscAssets[i]) << i;
      EXPECT_EQ(package->Groups()->Count(), TNorvaleAssetsPackage::StandardGroupCount) << i;
    }
  }
  // A missing file in a folder that exists becomes an empty archive, as setting the name does.
  EXPECT_TRUE(std::filesystem::exists(Dir.File("new.zip")));
}

}  // namespace
