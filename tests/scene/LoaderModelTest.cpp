// The loader's entry points that make model components: a package's model asset that holds
// its definition answers every one of them without reading.
#include <gtest/gtest.h>

#include <string>

#include "Norvale.AssetsManager.h"
#include "Norvale.Loader.h"
#include "Norvale.Model.h"
#include "rtl/Streams.h"

using namespace Norvale;

namespace {

// A stream that fails the test when anything reads it.
class TUntouchableStream : public rtl::TMemoryStream {
 public:
  rtl::Int64 Read(void*, rtl::Int64) override {
    ADD_FAILURE() << "the stream was read";
    return 0;
  }
};

struct LoaderModelComponent : testing::Test {
  rtl::TOwned<TNorvaleAssetsManager> Manager{rtl::Create<TNorvaleAssetsManager>(nullptr)};
  TNorvaleAssetsPackage* Package{Manager->AddEmptyPackage("pack")};
};

TEST_F(LoaderModelComponent, AnAssetHoldingItsDefinitionAnswersEveryEntryPointUnread) {
  auto* asset = dynamic_cast<TNorvaleModelAsset*>(Package->GetGroup(0)->AddEmptyAsset("car.nv3", true));
  ASSERT_NE(asset, nullptr);
  auto* def = rtl::Create<TModelDef>(nullptr, Package);
  def->SetId("car");
  def->SetPackage(Package);
  asset->SetModel(def);
  EXPECT_EQ(def->Asset(), asset);
  TUntouchableStream stream;
  const std::string missing = "car.nv3";  // no such file: a read would fail
  auto options = TNorvaleLoadOptions::Create(missing, Package, nullptr);
  options.FileInfo.StrictFilename = true;
  EXPECT_EQ(TNorvaleLoader::LoadUndefinedModelDefFromStream(&stream, options), def);
  EXPECT_EQ(TNorvaleLoader::LoadUndefinedModelDefFromFile(options), def);
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  TNorvaleModel* fromFile = TNorvaleLoader::LoadUndefinedModelFromFile(owner.get(), options);
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->Def(), def);
  TNorvaleModel* fromStream = TNorvaleLoader::LoadUndefinedModelFromStream(owner.get(), &stream, options);
  EXPECT_EQ(fromStream->Def(), def);
  auto* existing = rtl::Create<TNorvaleModel>(owner.get());
  TNorvaleLoader::LoadUndefinedExistingModelFromFile(existing, options);
  EXPECT_EQ(existing->Def(), def);
  auto* existing2 = rtl::Create<TNorvaleModel>(owner.get());
  TNorvaleLoader::LoadUndefinedExistingModelFromStream(existing2, &stream, options);
  EXPECT_EQ(existing2->Def(), def);
  // The options' asset answers as well as the package's search.
  auto byAsset = TNorvaleLoadOptions::Create("other.nv3", nullptr, asset);
  EXPECT_EQ(TNorvaleLoader::LoadUndefinedModelDefFromStream(&stream, byAsset), def);
  owner.reset();
  // The package's definition outlives the models.
  EXPECT_EQ(asset->Model(), def);
}

}  // namespace
