// Packages, groups and assets: the standard groups, the asset dictionary with its events,
// lookups by index, GUID and file name, and sub-groups of assets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"
#include "common/TestSupport.h"

using namespace Norvale;
using rtl::TOwned;

using nvtest::MessageOf;

namespace {

using TEventRecord = std::tuple<bool, TNorvalePackageEvent, rtl::TObject*>;

// Each test gets a fresh collection with one package whose before and after handlers both append
// to events, in call order, as (is after, event, item). The members are initialized in declaration
// order, so packages must stay above package, which is taken from packages.Add().
struct AssetsFixture : testing::Test {
  AssetsFixture() {
    package->OnModifyBefore = [this](rtl::TObject* ASender, TNorvalePackageEvent AEvent, rtl::TObject* AItem) {
      // Every before event must name the package itself as sender, including events raised by
      // changes inside an asset's sub-groups.
      EXPECT_EQ(ASender, package);
      events.emplace_back(false, AEvent, AItem);
    };
    package->OnModifyAfter = [this](rtl::TObject*, TNorvalePackageEvent AEvent, rtl::TObject* AItem) {
      events.emplace_back(true, AEvent, AItem);
    };
  }
  TNorvaleAssetsPackageCollection packages{nullptr};
  TNorvaleAssetsPackage* package{packages.Add()};
  std::vector<TEventRecord> events;
  const TNorvaleGUID id1 = StringToGUID("{00000000-0000-0000-0000-000000000001}");
  const TNorvaleGUID id2 = StringToGUID("{00000000-0000-0000-0000-000000000002}");
};

// The ten standard groups sit in a fixed order, and each knows its index, its package and its
// asset class. Their archive path is just the group name.
TEST_F(AssetsFixture, StandardGroupsInOrder) {
  const std::vector<std::string> expected{"MODEL",    "TEXTURE",   "AUDIO",  "VIDEO",  "MISC",
                                          "DIALOGUE", "INVENTORY", "SCRIPT", "PREFAB", "SKILLS"};
  ASSERT_EQ(package->Groups()->Count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(package->GetGroup(i)->Descr(), expected[static_cast<std::size_t>(i)]);
    EXPECT_EQ(package->GetGroup(i)->GroupIndex(), i);
    EXPECT_EQ(package->GetGroup(i)->Package(), package);
  }
  EXPECT_EQ(package->GetGroup(1)->AssetClass(), TNorvaleTextureAsset::StaticClass());
  EXPECT_EQ(package->GetGroup(0)->AssetClass(), TNorvaleModelAsset::StaticClass());
  EXPECT_EQ(package->GetGroup(2)->AssetClass(), TNorvaleAudioAsset::StaticClass());
  EXPECT_EQ(package->GetGroup(9)->AssetClass(), TNorvaleSkillsAsset::StaticClass());
  // An index outside 0..9 gives nullptr rather than an exception.
  EXPECT_EQ(package->GetGroup(-1), nullptr);
  EXPECT_EQ(package->GetGroup(10), nullptr);
  EXPECT_EQ(package->GetGroup("TEXTURE"), package->GetGroup(1));
  // Lookup by name is case-sensitive, so "texture" finds nothing.
  EXPECT_EQ(package->GetGroup("texture"), nullptr);
  EXPECT_FALSE(package->GUID().IsEmpty());
  EXPECT_EQ(package->GetGroup(1)->GetArchivePath(), "TEXTURE");
  EXPECT_EQ(package->AddStandardGroup(1), package->GetGroup(1));
  EXPECT_EQ(events.size(), 1u);  // GroupAdd before only: the group exists
  EXPECT_GT(package->GetSize(), 0);
}

// GetGroup(i) checks that the group found carries the name expected for index i. It accepts the
// older name quietly and otherwise searches the groups by name.
TEST_F(AssetsFixture, GroupLookupByIndexChecksTheName) {
  package->GetGroup(1)->SetDescr("TEXTURES");  // the older name is accepted quietly
  rtl::TLogCapture log;
  EXPECT_EQ(package->GetGroup(1)->Descr(), "TEXTURES");
  EXPECT_TRUE(log.Lines().empty());
  package->GetGroup(1)->SetDescr("IMAGES");
  package->GetGroup(2)->SetDescr("TEXTURE");
  // Index 1 expects TEXTURE, but Items(1) is now IMAGES. The lookup therefore falls back to the
  // group carrying that name, Items(2), and logs the mismatch.
  EXPECT_EQ(package->GetGroup(1), package->Groups()->Items(2));
  EXPECT_TRUE(log.Contains("invalid group id <> name correlation found for \"TEXTURE\""));
  package->Groups()->Items(2)->SetDescr("SOUNDS");
  // Neither TEXTURE nor the older TEXTURES is left, so index 1 finds nothing.
  EXPECT_EQ(package->GetGroup(1), nullptr);
}

// The before event carries nullptr because the asset does not exist yet. The after event carries
// the new asset; removal mirrors this.
TEST_F(AssetsFixture, AddEmptyAssetEntersTheGroupBetweenEvents) {
  TNorvaleAssetsGroup* textures = package->GetGroup(1);
  TNorvaleAsset* asset = textures->AddEmptyAsset(id1);
  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->ClassType(), TNorvaleTextureAsset::StaticClass());
  EXPECT_EQ(asset->Id(), id1);
  EXPECT_EQ(asset->Group(), textures);
  EXPECT_EQ(events, (std::vector<TEventRecord>{{false, TNorvalePackageEvent::AssetAdd, nullptr},
                                               {true, TNorvalePackageEvent::AssetAdd, asset}}));
  EXPECT_EQ(asset->GetArchivePath(), "TEXTURE/{00000000-0000-0000-0000-000000000001}");
  // A GUID already in the group throws and leaves the count at 1.
  EXPECT_THROW(textures->AddEmptyAsset(id1), rtl::EListError);
  EXPECT_EQ(textures->Assets().Count(), 1);
  package->GetGroup(2)->SetAssetClass(nullptr);
  // A group without an asset class returns nullptr instead of creating an asset.
  EXPECT_EQ(package->GetGroup(2)->AddEmptyAsset(id2), nullptr);  // no asset class
  // With false only the file-name part of the path is stored; with true the full path is kept.
  TNorvaleAsset* named = textures->AddEmptyAsset("c:/x/stone.png", false);
  EXPECT_EQ(named->Filename(), "stone.png");
  EXPECT_EQ(textures->AddEmptyAsset("c:/x/stone.png", true)->Filename(), "c:/x/stone.png");

  events.clear();
  textures->RemoveAsset(id1);
  EXPECT_EQ(events, (std::vector<TEventRecord>{{false, TNorvalePackageEvent::AssetRemove, asset},
                                               {true, TNorvalePackageEvent::AssetRemove, nullptr}}));
  EXPECT_EQ(textures->GetAssetFromId(id1), nullptr);
  events.clear();
  textures->Clear();
  EXPECT_EQ(textures->Assets().Count(), 0);
  ASSERT_EQ(events.size(), 8u);  // GroupClear, AssetClear, two removals, AssetClear, GroupClear
  EXPECT_EQ(std::get<1>(events.front()), TNorvalePackageEvent::GroupClear);
  EXPECT_EQ(std::get<1>(events[1]), TNorvalePackageEvent::AssetClear);
}

// GetAssetFromId takes the group by index. An unknown GUID in a valid group gives nullptr, while
// an invalid index throws with the index shown as the group name.
TEST_F(AssetsFixture, LookupsByGuidAndFileName) {
  TNorvaleAssetsGroup* textures = package->GetGroup(1);
  TNorvaleAsset* asset = textures->AddEmptyAsset(id1);
  asset->SetFilename("wood.png");
  EXPECT_EQ(package->GetAssetFromId(1, id1), asset);
  // A null owner asset makes the lookup search the package's own groups.
  EXPECT_EQ(package->GetOwnerAssetFromId(nullptr, 1, id1), asset);
  EXPECT_EQ(package->GetAssetFromId(1, id2), nullptr);
  EXPECT_EQ(MessageOf([&] { package->GetAssetFromId(12, id2); }),
            "invalid group name \"12\" for asset \"{00000000-0000-0000-0000-000000000002}\"");
  EXPECT_THROW(package->GetAssetFromId(-1, id2), ENorvaleAssetsException);
  // With false only the file-name parts are compared, so "c:/any/wood.png" matches "wood.png".
  // With true the whole stored name must match.
  EXPECT_EQ(textures->FindAssetByFilename("c:/any/wood.png", false), asset);
  EXPECT_EQ(textures->FindAssetByFilename("c:/any/wood.png", true), nullptr);
  EXPECT_EQ(textures->FindAssetByFilename("wood.png", true), asset);

  // Sub-groups of an asset.
  EXPECT_EQ(MessageOf([&] { package->GetOwnerAssetFromId(asset, 1, id2); }),
            "invalid group name \"1\" for asset \"{00000000-0000-0000-0000-000000000002}\"");
  // The unnamed-class MODEL sub-group takes index 0, so the TEXTURE sub-group lands at index 1.
  // This matches the standard index that GetSubGroup(1) and GetOwnerAssetFromId(asset, 1, ...)
  // use.
  rtl::Create<TNorvaleAssetsGroup>(asset->SubGroups(), nullptr)->SetDescr("MODEL");
  TNorvaleAssetsGroup* sub = rtl::Create<TNorvaleAssetsGroup>(asset->SubGroups(), TNorvaleTextureAsset::StaticClass());
  sub->SetDescr("TEXTURE");
  EXPECT_EQ(asset->GetSubGroup(1), sub);
  EXPECT_EQ(asset->GetSubGroup("TEXTURE"), sub);
  EXPECT_EQ(asset->GetSubGroup(2), nullptr);
  EXPECT_EQ(sub->OwnerAsset(), asset);
  EXPECT_EQ(sub->Package(), package);
  EXPECT_EQ(asset->SubGroups()->Package(), package);
  events.clear();
  TNorvaleAsset* inner = sub->AddEmptyAsset(id2);
  EXPECT_EQ(events.size(), 2u);  // a sub-group's changes reach its package
  EXPECT_EQ(package->GetOwnerAssetFromId(asset, 1, id2), inner);
  // A sub-group's path nests under its owner asset's path, then adds the sub-group name and the
  // GUID.
  EXPECT_EQ(inner->GetArchivePath(),
            "TEXTURE/{00000000-0000-0000-0000-000000000001}/TEXTURE/{00000000-0000-0000-0000-000000000002}");
}

// The asset's class must equal the group's asset class, and a mismatch throws. A null asset
// returns false. A duplicate made through JSON is refused with a log line, not an exception.
TEST_F(AssetsFixture, AddingExistingAssets) {
  TNorvaleAssetsGroup* textures = package->GetGroup(1);
  TOwned<TNorvaleAsset> plain(rtl::Create<TNorvaleAsset>(nullptr));
  EXPECT_EQ(MessageOf([&] { textures->AddAsset(plain.get()); }),
            "failed to add existing asset - invalid group class Norvale.AssetsManager.TNorvaleAsset <> "
            "Norvale.AssetsManager.TNorvaleTextureAsset");
  EXPECT_FALSE(textures->AddAsset(nullptr));
  auto* asset = rtl::Create<TNorvaleTextureAsset>(nullptr);
  asset->SetFilename("a.png");
  EXPECT_TRUE(textures->AddAsset(asset));
  EXPECT_EQ(asset->Group(), textures);
  TOwned<TNorvaleTextureAsset> twin(rtl::Create<TNorvaleTextureAsset>(nullptr));
  auto json = asset->ToJSON();
  twin->FromJSON(json.get());
  rtl::TLogCapture log;
  EXPECT_FALSE(textures->AddAsset(twin.get()));
  EXPECT_TRUE(log.Contains("asset \"a.png\" already exists in group \"TEXTURE\""));
}

// Reading a GUID already held by another asset in the group throws and keeps the old id. Once that
// GUID is free, the read re-keys the asset under it.
TEST_F(AssetsFixture, ReadingAnotherIdMovesTheAssetInItsGroup) {
  TNorvaleAssetsGroup* textures = package->GetGroup(1);
  TNorvaleAsset* a = textures->AddEmptyAsset(id1);
  TNorvaleAsset* b = textures->AddEmptyAsset(id2);
  auto json = b->ToJSON();
  EXPECT_THROW(a->FromJSON(json.get()), rtl::EListError);
  EXPECT_EQ(a->Id(), id1);
  textures->RemoveAsset(id2);
  a->FromJSON(json.get());
  EXPECT_EQ(textures->GetAssetFromId(id2), a);
  EXPECT_EQ(textures->GetAssetFromId(id1), nullptr);
}

// Package() throws unless the collection is owned by a package or by an asset that belongs to a
// group. TryGetPackage answers nullptr instead.
TEST(AssetGroupCollectionTest, OwnerRules) {
  TNorvaleAssetsGroupCollection none(nullptr);
  EXPECT_EQ(MessageOf([&] { none.Package(); }),
            "Unexpected group collection owner. Only package or asset allowed, but not assigned");
  TNorvaleTextureAsset loose(nullptr);
  EXPECT_EQ(MessageOf([&] { loose.SubGroups()->Package(); }),
            "Unexpected group collection owner. Asset owner set, but group not assigned");
  TNorvaleAssetsGroupCollection odd(loose.SubGroups());
  EXPECT_EQ(MessageOf([&] { odd.Package(); }),
            "Unexpected group collection owner. Only package or asset allowed, but TNorvaleAssetsGroupCollection found");
  EXPECT_EQ(odd.TryGetPackage(), nullptr);
}

}  // namespace
