// The inventory: collecting and dropping, manufacturers and their timed runs, upgrades,
// removal, image lists and the component-stream references.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "Norvale.Utils.Inventory.h"
#include "fmx/Platform.h"
#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Log.h"
#include "rtl/Threads.h"

using namespace Norvale;
using S = TNorvaleInventoryCollectState;
using A = TInventoryItemAction;
using N = TManufacturingNotificationType;

namespace {

// Records every item notification as "added", "removed" or "extracted" plus the item id, so tests
// can compare the exact sequence.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks this thread as the main one, so that calls queued for it run when CheckSynchronize is
    // called here.
    rtl::SetMainThreadId();
    FInventory->SetOnItemNotify([this](TNorvaleInventory*, TNorvaleInventoryCollectable* AItem, A AAction) {
      FItemLog.push_back((AAction == A::cnAdded ? "added " : AAction == A::cnRemoved ? "removed " : "extracted ") +
                         AItem->Id());
    });
  }
  void TearDown() override {
    // Destroying the inventory first means anything its destructor queues is still drained by the
    // next line.
    FInventory.reset();
    // Whatever a test left queued for the main thread runs before the next one.
    rtl::CheckSynchronize();
  }

  // Adds a template with the given max quantity, 10 unless stated, and pooling, which is on unless
  // stated.
  TNorvaleInventoryItemTemplate* Template(const std::string& AId, rtl::Integer AMax = 10, bool APooled = true) {
    TNorvaleInventoryItemTemplate* t = FInventory->AddItemTemplate(AId);
    t->SetMaxQuantity(AMax);
    t->SetIsPooled(APooled);
    return t;
  }
  // Collects and requires the Collected state; for a pooled template the returned item is the same
  // one on every call, with a larger quantity.
  TNorvaleInventoryCollectable* Own(TNorvaleInventoryItemTemplate* ATemplate, rtl::Cardinal ACount) {
    S state = S::None;
    TNorvaleInventoryCollectable* item = FInventory->Collect(ATemplate, ACount, state);
    EXPECT_EQ(state, S::Collected);
    return item;
  }
  // A manufacturer "bread": flour x2 + water x1 => loaf x1.
  TNorvaleInventoryManufacturer* Bakery(rtl::Integer ATime = 3000) {
    Template("flour");
    Template("water");
    Template("loaf");
    TNorvaleInventoryManufacturer* m = FInventory->AddManufacturer("bread");
    m->AddIngredient("flour", 2);
    m->AddIngredient("water", 1);
    m->AddResultItem("loaf", 1);
    m->SetTimeNeeded(ATime);
    // Every notification and every produced item is recorded, so tests can count notification
    // kinds and list what was produced.
    m->SetOnNotify([this](TNorvaleInventoryManufacturer*, TNorvaleInventoryManufacturingProcess*, N AType) {
      FNotes.push_back(AType);
    });
    m->SetOnProduced([this](TNorvaleInventoryManufacturer*, TNorvaleInventoryManufacturingProcess*,
                            TNorvaleInventoryCollectable* AItem) { FProduced.push_back(AItem->Id()); });
    return m;
  }
  int CountOf(N AType) const { return static_cast<int>(std::count(FNotes.begin(), FNotes.end(), AType)); }
  // Each tick moves the fake clock forward 100 and then runs due timers, so a 3000 run needs 30
  // ticks to reach its time.
  void Tick() {
    FClock->Advance(100);
    fmx::TPlatformTimerService::Default().ProcessTimers();
  }

  // Declared before the inventory, so it is constructed first and destroyed last, outliving the
  // inventory and any timer it owns.
  rtl::TFakeClockScope FClock;
  rtl::TOwned<TNorvaleInventory> FInventory{rtl::Create<TNorvaleInventory>(nullptr)};
  std::vector<std::string> FItemLog;
  std::vector<N> FNotes;
  std::vector<std::string> FProduced;
};

}  // namespace

// The limit is 3; owning 2 is below it, so collecting 5 is accepted and gives 7, but once the
// quantity is at or above the limit even 1 more is refused. Growing the pooled item does not
// notify again, so only one "added" appears.
TEST_F(InventoryTest, PooledCollectMayPassTheLimitOnce) {
  TNorvaleInventoryItemTemplate* arrow = Template("arrow", 3);
  Own(arrow, 2);
  S state = S::None;
  TNorvaleInventoryCollectable* item = FInventory->Collect(arrow, 5, state);
  EXPECT_EQ(state, S::Collected);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Quantity(), 7);
  EXPECT_EQ(FInventory->Collect(arrow, 1, state), nullptr);
  EXPECT_EQ(state, S::QuantityExceeded);
  EXPECT_EQ(FInventory->CollectedItems()->Count(), 1);
  EXPECT_EQ(FItemLog, (std::vector<std::string>{"added arrow"}));
}

// The group and template limits combine as the smaller positive one: the group's 2 caps a template
// limit of 10, a limit of 0 or below counts as none, and a template limit of 0 lets all 12 through
// even with a group limit of 2.
TEST_F(InventoryTest, GroupAndTemplateLimits) {
  struct {
    const char* Name;
    rtl::Integer TemplateMax;
    bool HasGroup;
    rtl::Integer GroupMax;
    int Collected;  // of 12 tries
  } const cases[] = {
      {"group 0 does not limit", 10, true, 0, 10},
      {"group 2 limits 10", 10, true, 2, 2},
      {"smaller value 0 means none", 0, true, 2, 12},
      {"no limit, no group", 0, false, 0, 12},
      {"negative means none", -1, false, 0, 12},
  };
  for (const auto& c : cases) {
    // Clearing lets the next case add "t" and "g" again under the same ids.
    FInventory->Clear();
    TNorvaleInventoryItemTemplate* t = Template("t", c.TemplateMax);
    if (c.HasGroup) {
      TNorvaleInventoryGroup* g = FInventory->AddGroup("g");
      g->SetMaxQuantity(c.GroupMax);
      t->SetGroup(g);
    }
    int collected = 0;
    S state = S::None;
    for (int i = 0; i < 12; ++i)
      if (FInventory->Collect(t, 1, state)) ++collected;
    EXPECT_EQ(collected, c.Collected) << c.Name;
  }
}

TEST_F(InventoryTest, CollectStates) {
  TNorvaleInventoryItemTemplate* sword = Template("sword", 1);
  TNorvaleInventoryGroup* weapons = FInventory->AddGroup("weapons");
  sword->SetGroup(weapons);
  Own(sword, 1);
  weapons->SetEnabled(false);
  // A disabled group counts before the quantity test.
  EXPECT_EQ(FInventory->IsCollectable(sword, 1), S::Disabled);
  weapons->SetEnabled(true);
  EXPECT_EQ(FInventory->IsCollectable(sword, 1), S::QuantityExceeded);
  TNorvaleInventoryItemTemplate* shield = Template("shield");
  shield->SetEnabled(false);
  EXPECT_EQ(FInventory->IsCollectable(shield, 1), S::Disabled);
  // A null template and an unknown id both give NotFound, and Collect reports the same state while
  // returning null.
  EXPECT_EQ(FInventory->IsCollectable(nullptr, 1), S::NotFound);
  EXPECT_EQ(FInventory->IsCollectable("nothing", 1), S::NotFound);
  S state = S::Allowed;
  EXPECT_EQ(FInventory->Collect(nullptr, 1, state), nullptr);
  EXPECT_EQ(state, S::NotFound);
  TNorvaleInventoryItemTemplate* key = Template("key");
  TNorvaleInventoryItemTemplate* door = Template("door");
  // Adding a dependency by id returns null when no template has that id, and nothing is added.
  ASSERT_NE(door->AddDependency("key", 2), nullptr);
  EXPECT_EQ(door->AddDependency("nothing", 1), nullptr);
  // The door needs 2 keys, so owning 1 is still Missing and owning 2 makes it Allowed.
  EXPECT_EQ(FInventory->IsCollectable(door, 1), S::Missing);
  Own(key, 1);
  EXPECT_EQ(FInventory->IsCollectable(door, 1), S::Missing);
  Own(key, 1);
  EXPECT_EQ(FInventory->IsCollectable(door, 1), S::Allowed);
  EXPECT_NE(door->Build(), nullptr);
  // Removing by id deletes the only dependency line, leaving none.
  door->RemoveDependency("key");
  EXPECT_EQ(door->Dependency()->Count(), 0);
}

// An unpooled template creates a new item with quantity 1 and the template's weight on each
// collect, each reported as added.
TEST_F(InventoryTest, UnpooledItemsAreSeparate) {
  TNorvaleInventoryItemTemplate* ring = Template("ring", 10, false);
  ring->SetWeight(0.25f);
  for (int i = 0; i < 3; ++i) Own(ring, 1);
  EXPECT_EQ(FItemLog, (std::vector<std::string>{"added ring", "added ring", "added ring"}));
  auto items = FInventory->FindCollectedItems(ring);
  ASSERT_EQ(items.size(), 3u);
  for (auto* item : items) {
    EXPECT_EQ(item->Quantity(), 1);
    EXPECT_EQ(item->Weight(), 0.25f);
    EXPECT_EQ(item->Id(), "ring");
  }
  EXPECT_EQ(FInventory->FindCollectedItems(std::string("ring")).size(), 3u);
  // With false only one matching item is dropped; with true every item of the template is dropped.
  FInventory->DropCollectedItem(ring, false);
  EXPECT_EQ(FInventory->FindCollectedItems(ring).size(), 2u);
  FInventory->DropCollectedItem(std::string("ring"), true);
  EXPECT_TRUE(FInventory->FindCollectedItems(ring).empty());
  EXPECT_EQ(FInventory->FindFirstCollectedItem(ring), nullptr);
}

// On a pooled item of 5: -1 drops it whole, 2 leaves 3 and reports "extracted", and a count of 5
// or more removes it and reports "removed".
TEST_F(InventoryTest, DroppingPooledQuantities) {
  struct {
    rtl::Integer Drop;
    rtl::Integer Left;  // 0: gone
    const char* Log;
  } const cases[] = {{-1, 0, "removed coin"}, {2, 3, "extracted coin"}, {5, 0, "removed coin"}, {9, 0, "removed coin"}};
  for (const auto& c : cases) {
    FInventory->Clear();
    FItemLog.clear();
    TNorvaleInventoryCollectable* item = Own(Template("coin"), 5);
    FItemLog.clear();
    FInventory->DropCollectedItem(item, c.Drop);
    EXPECT_EQ(FItemLog, (std::vector<std::string>{c.Log})) << c.Drop;
    TNorvaleInventoryCollectable* left = FInventory->FindFirstCollectedItem(std::string("coin"));
    EXPECT_EQ(left ? left->Quantity() : 0, c.Left) << c.Drop;
  }
  // A null item is ignored without raising.
  FInventory->DropCollectedItem(static_cast<TNorvaleInventoryCollectable*>(nullptr), 1);
}

TEST_F(InventoryTest, NoDropRaisesAQuantityOrTakesAnotherInventorysItem) {
  TNorvaleInventoryItemTemplate* coin = Template("coin", 3);
  TNorvaleInventoryCollectable* item = Own(coin, 2);
  FItemLog.clear();
  // Any negative other than -1, including the smallest integer, raises a "cannot drop" error and
  // leaves the quantity at 2 with nothing reported.
  for (rtl::Integer count : {-2, -5, std::numeric_limits<rtl::Integer>::min()}) {
    SCOPED_TRACE(count);
    try {
      FInventory->DropCollectedItem(item, count);
      ADD_FAILURE() << "a negative count was taken";
    } catch (const rtl::Exception& e) {
      EXPECT_NE(std::string(e.Message()).find("cannot drop"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(item->Quantity(), 2);
  }
  EXPECT_TRUE(FItemLog.empty());

  rtl::TOwned<TNorvaleInventory> other(rtl::Create<TNorvaleInventory>(nullptr));
  std::vector<std::string> otherLog;
  other->SetOnItemNotify([&](TNorvaleInventory*, TNorvaleInventoryCollectable* AItem, A) {
    otherLog.push_back(AItem->Id());
  });
  TNorvaleInventoryCollectState state;
  TNorvaleInventoryCollectable* foreign = other->Collect(other->AddItemTemplate("gem"), 1, state);
  ASSERT_NE(foreign, nullptr);
  otherLog.clear();
  // An item owned by another inventory is not touched: it stays in that inventory and neither
  // inventory reports anything.
  FInventory->DropCollectedItem(foreign, -1);
  EXPECT_EQ(other->FindFirstCollectedItem(std::string("gem")), foreign);
  EXPECT_TRUE(FItemLog.empty());
  EXPECT_TRUE(otherLog.empty());
}

// A max of 0 means no limit; collecting the largest unsigned count clamps to the largest signed
// one, and further collects leave it there.
TEST_F(InventoryTest, QuantitiesSaturate) {
  TNorvaleInventoryItemTemplate* sand = Template("sand", 0);
  TNorvaleInventoryCollectable* item = Own(sand, std::numeric_limits<rtl::Cardinal>::max());
  EXPECT_EQ(item->Quantity(), std::numeric_limits<rtl::Integer>::max());
  Own(sand, 10);
  EXPECT_EQ(item->Quantity(), std::numeric_limits<rtl::Integer>::max());
}

// With water removed the bakery needs only 2 flour, so an offer of 3 or 2 verifies and 1 does not;
// GetSuitableManufacturer returns the bakery exactly when Verify succeeds.
TEST_F(InventoryTest, VerifyComparesDemandAndOffer) {
  TNorvaleInventoryManufacturer* bakery = Bakery();
  bakery->RemoveIngredient("water");
  TNorvaleInventoryItemTemplate* flour = FInventory->FindItemTemplate("flour");
  struct {
    rtl::Cardinal Flour;
    bool Verified;
  } const cases[] = {{3, true}, {2, true}, {1, false}};
  for (const auto& c : cases) {
    // Dropping all flour each round makes every offer a single fresh item with exactly that
    // quantity.
    FInventory->DropCollectedItem(flour, true);
    TNorvaleInventoryCollectable* item = Own(flour, c.Flour);
    EXPECT_EQ(bakery->Verify({item}), c.Verified) << c.Flour;
    EXPECT_EQ(FInventory->GetSuitableManufacturer({item}) == bakery, c.Verified) << c.Flour;
  }
  EXPECT_FALSE(bakery->Verify({}));
  TNorvaleInventoryCollectable* item = FInventory->FindFirstCollectedItem(flour);
  // A dependency that is not owned blocks the run.
  bakery->AddDependency("water", 1);
  Own(flour, 5);
  EXPECT_FALSE(bakery->Verify({item}));
  bakery->ClearDependencies();
  // A disabled manufacturer is neither suggested nor started.
  bakery->SetEnabled(false);
  EXPECT_EQ(FInventory->GetSuitableManufacturer({item}), nullptr);
  EXPECT_EQ(FInventory->Manufacture(bakery, {item}), nullptr);
  bakery->SetEnabled(true);
  // A manufacturer with no ingredients never verifies, so only the bakery is listed.
  TNorvaleInventoryManufacturer* idle = FInventory->AddManufacturer("idle");
  idle->AddResultItem("loaf", 1);
  EXPECT_FALSE(idle->Verify({item}));
  EXPECT_EQ(FInventory->GetSuitableManufacturers({item}), (std::vector<TNorvaleInventoryManufacturer*>{bakery}));
}

TEST_F(InventoryTest, DescriptionString) {
  TNorvaleInventoryManufacturer* bakery = Bakery();
  // The description lists "id: ingredients => (results)", each as template id and quantity in
  // parentheses, joined with " + ".
  EXPECT_EQ(bakery->GetDescriptionString(), "bread: flour(2) + water(1) => (loaf(1))");
  EXPECT_EQ(FInventory->AddManufacturer("idle")->GetDescriptionString(), "idle:  => ()");
  // An ingredient with quantity 0 or a null template is not added, so the count stays at 2.
  bakery->AddIngredient("loaf", 0);
  bakery->AddIngredient(nullptr, 1);
  EXPECT_EQ(bakery->Ingredients()->Count(), 2);
  bakery->ClearIngredients();
  bakery->ClearResultItems();
  EXPECT_EQ(bakery->GetDescriptionString(), "bread:  => ()");
}

TEST_F(InventoryTest, TimedRunOnTheFakeClock) {
  TNorvaleInventoryManufacturer* bakery = Bakery(3000);
  TNorvaleInventoryCollectable* flour = Own(FInventory->FindItemTemplate("flour"), 3);
  TNorvaleInventoryCollectable* water = Own(FInventory->FindItemTemplate("water"), 1);
  std::vector<TNorvaleInventoryManufacturingProcess*> added;
  FInventory->SetOnAddManufacturing(
      [&](TNorvaleInventory*, TNorvaleInventoryManufacturingProcess* AProcess) { added.push_back(AProcess); });
  FItemLog.clear();
  // Manufacture finds the manufacturer from the offer itself and reports the new process once to
  // OnAddManufacturing.
  TNorvaleInventoryManufacturingProcess* process = FInventory->Manufacture({flour, water});
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(added, (std::vector<TNorvaleInventoryManufacturingProcess*>{process}));
  EXPECT_EQ(process->Manufacturer(), bakery);
  EXPECT_EQ(FNotes, (std::vector<N>{N::mntStarted}));
  // Flour went down by two; the water moved into the process.
  EXPECT_EQ(FItemLog, (std::vector<std::string>{"extracted flour", "removed water"}));
  EXPECT_EQ(flour->Quantity(), 1);
  EXPECT_EQ(process->Collectables()->Count(), 1);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(std::string("water")), nullptr);
  for (int i = 0; i < 10; ++i) Tick();
  // After ten 100 ticks the progress reads 1000.
  EXPECT_EQ(process->Progress(), 1000);
  for (int i = 0; i < 20; ++i) Tick();
  // Each of the 30 ticks sends one processing notification; completion comes only on the tick
  // after the 3000 have elapsed.
  EXPECT_EQ(CountOf(N::mntProcessing), 30);
  EXPECT_EQ(CountOf(N::mntCompleted), 0);
  EXPECT_EQ(process->Progress(), 0);
  EXPECT_TRUE(FProduced.empty());
  Tick();
  EXPECT_EQ(CountOf(N::mntCompleted), 1);
  EXPECT_EQ(FProduced, (std::vector<std::string>{"loaf"}));
  // The finished process leaves the manufacturer's list at once, but it is released only through
  // the main-thread queue.
  EXPECT_EQ(bakery->Processes().Count(), 0);
  EXPECT_EQ(FNotes.back(), N::mntCompleted);
  // Released once the tick has returned; a release tells the handler once more.
  rtl::CheckSynchronize();
  EXPECT_EQ(FNotes.back(), N::mntAborted);
  // After the release no timer remains, so a further tick changes nothing.
  EXPECT_EQ(fmx::TPlatformTimerService::Default().TimerCount(), 0);
  Tick();
  EXPECT_EQ(CountOf(N::mntProcessing), 30);
}

// With a time of 0 the run completes inside Start: no Started notification, a Completed one, and
// the product at once.
TEST_F(InventoryTest, ZeroTimeCompletesInsideStart) {
  TNorvaleInventoryManufacturer* bakery = Bakery(0);
  TNorvaleInventoryCollectable* flour = Own(FInventory->FindItemTemplate("flour"), 2);
  TNorvaleInventoryCollectable* water = Own(FInventory->FindItemTemplate("water"), 1);
  TNorvaleInventoryManufacturingProcess* process = bakery->Start({flour, water});
  EXPECT_EQ(FNotes, (std::vector<N>{N::mntCompleted}));
  EXPECT_EQ(FProduced, (std::vector<std::string>{"loaf"}));
  // Both ingredients were fully consumed, so both moved into the process.
  EXPECT_EQ(process->Collectables()->Count(), 2);
  // It stays listed until the manufacturer goes.
  EXPECT_EQ(bakery->Processes().Count(), 1);
  EXPECT_EQ(process->Progress(), 0);
}

TEST_F(InventoryTest, PauseAndAbort) {
  // A time of 300 needs three ticks, so the run is still in progress when it is aborted below.
  TNorvaleInventoryManufacturer* bakery = Bakery(300);
  TNorvaleInventoryItemTemplate* flour = FInventory->FindItemTemplate("flour");
  TNorvaleInventoryItemTemplate* water = FInventory->FindItemTemplate("water");
  Own(flour, 4);
  Own(water, 2);
  auto offer = [&] { return TNorvaleInventoryItemList{FInventory->FindFirstCollectedItem(flour), FInventory->FindFirstCollectedItem(water)}; };
  TNorvaleInventoryManufacturingProcess* process = FInventory->Manufacture(offer());
  Tick();
  // Pause toggles: the first call stops the run so ticks add no progress, the second resumes it,
  // and each call sends a paused notification.
  process->Pause();
  EXPECT_FALSE(process->Running());
  Tick();
  Tick();
  EXPECT_EQ(CountOf(N::mntProcessing), 1);
  process->Pause();
  EXPECT_TRUE(process->Running());
  EXPECT_EQ(CountOf(N::mntPaused), 2);
  Tick();
  EXPECT_EQ(CountOf(N::mntProcessing), 2);

  // Abort(false) keeps the process listed and stopped.
  process->Abort(false);
  EXPECT_EQ(FNotes.back(), N::mntAborted);
  EXPECT_FALSE(process->Running());
  EXPECT_EQ(bakery->Processes().Count(), 1);
  Tick();
  EXPECT_EQ(CountOf(N::mntProcessing), 2);

  // Abort(true) releases it and the consumed ingredients with it.
  TNorvaleInventoryManufacturingProcess* second = FInventory->Manufacture(offer());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(water), nullptr);
  // The consumed ingredients are released with the process rather than given back, no loaf is
  // produced, and only the first, stopped process stays listed.
  second->Abort(true);
  EXPECT_EQ(bakery->Processes().Count(), 1);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(flour), nullptr);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(water), nullptr);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(std::string("loaf")), nullptr);
}

TEST_F(InventoryTest, AbortFromAHandlerWaitsForTheTick) {
  TNorvaleInventoryManufacturer* bakery = Bakery(500);
  Own(FInventory->FindItemTemplate("flour"), 2);
  Own(FInventory->FindItemTemplate("water"), 1);
  // This handler replaces the Bakery one; it aborts the process from inside the notification that
  // the tick sends.
  bakery->SetOnNotify([&](TNorvaleInventoryManufacturer*, TNorvaleInventoryManufacturingProcess* AProcess, N AType) {
    FNotes.push_back(AType);
    if (AType == N::mntProcessing) AProcess->Abort(true);
  });
  FInventory->Manufacture(FInventory->CollectedItems()->ToArray());
  Tick();
  EXPECT_EQ(bakery->Processes().Count(), 0);
  rtl::CheckSynchronize();
  // The process is unlisted during the tick but released after it, through the queue, so the abort
  // and the later release each send an Aborted notification.
  EXPECT_EQ(FNotes, (std::vector<N>{N::mntStarted, N::mntProcessing, N::mntAborted, N::mntAborted}));
}

TEST_F(InventoryTest, UpgradeReusesItsManufacturer) {
  TNorvaleInventoryItemTemplate* sword = Template("sword", 10, false);
  TNorvaleInventoryItemTemplate* sharp = Template("sharp-sword");
  sword->SetUpgradeItem(sharp);
  TNorvaleInventoryCollectable* first = Own(sword, 1);
  TNorvaleInventoryCollectable* second = Own(sword, 1);
  EXPECT_TRUE(first->IsUpgradable());
  EXPECT_FALSE(first->IsDowngradable());
  EXPECT_EQ(FInventory->Downgrade(first), nullptr);
  EXPECT_EQ(FInventory->Upgrade(nullptr), nullptr);
  // Upgrading creates a manufacturer named by the template id plus "-Upgrade", turning one item
  // into its upgrade with the default time of 3000.
  TNorvaleInventoryManufacturingProcess* p1 = FInventory->Upgrade(first);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->Kind(), TManufacturingProcessKind::Upgrading);
  TNorvaleInventoryManufacturer* m = FInventory->FindManufacturer("sword-Upgrade");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetDescriptionString(), "sword-Upgrade: sword(1) => (sharp-sword(1))");
  EXPECT_EQ(m->TimeNeeded(), 3000);
  // A second upgrade of the same template reuses that manufacturer and adds a second process to
  // it.
  ASSERT_NE(FInventory->Upgrade(second), nullptr);
  EXPECT_EQ(FInventory->Manufacturers()->Count(), 1);
  EXPECT_EQ(m->Processes().Count(), 2);
  // A disabled upgrade target makes items of the template no longer upgradable, and Upgrade
  // returns null.
  sharp->SetEnabled(false);
  TNorvaleInventoryCollectable* third = Own(sword, 1);
  EXPECT_FALSE(third->IsUpgradable());
  EXPECT_EQ(FInventory->Upgrade(third), nullptr);
}

TEST_F(InventoryTest, RemovingATemplateLeavesNoReferenceBehind) {
  TNorvaleInventoryManufacturer* bakery = Bakery();
  TNorvaleInventoryItemTemplate* flour = FInventory->FindItemTemplate("flour");
  TNorvaleInventoryItemTemplate* loaf = FInventory->FindItemTemplate("loaf");
  TNorvaleInventoryItemTemplate* bun = Template("bun");
  bun->SetUpgradeItem(loaf);
  bun->SetDowngradeItem(loaf);
  bun->AddDependency(loaf, 1);
  Own(loaf, 2);
  FItemLog.clear();
  // Removing a template removes its collected items, reporting each, and clears every reference to
  // it: upgrade, downgrade, dependency lines and the manufacturer's result line.
  FInventory->RemoveItemTemplate(loaf);
  EXPECT_EQ(FItemLog, (std::vector<std::string>{"removed loaf"}));
  EXPECT_EQ(bun->UpgradeItem(), nullptr);
  EXPECT_EQ(bun->DowngradeItem(), nullptr);
  EXPECT_EQ(bun->Dependency()->Count(), 0);
  EXPECT_EQ(bakery->ResultItems()->Count(), 0);
  EXPECT_EQ(FInventory->FindItemTemplate("loaf"), nullptr);
  TNorvaleInventoryCollectable* item = Own(bun, 1);
  EXPECT_FALSE(item->IsUpgradable());
  EXPECT_FALSE(item->IsDowngradable());
  // Removing flour deletes its ingredient line; the result list was already emptied when loaf
  // went.
  FInventory->RemoveItemTemplate("flour");
  EXPECT_EQ(bakery->GetDescriptionString(), "bread: water(1) => ()");
  // An unknown id is ignored.
  FInventory->RemoveItemTemplate("nothing");
  (void)flour;
}

TEST_F(InventoryTest, GroupsAndManufacturersAreRemoved) {
  TNorvaleInventoryGroup* tools = FInventory->AddGroup("tools");
  TNorvaleInventoryItemTemplate* hammer = Template("hammer");
  hammer->SetGroup(tools);
  Own(hammer, 1);
  Own(Template("nail"), 1);
  // Only collected items whose template is in the group count, so the nail is left out.
  EXPECT_EQ(tools->CountCollectables(), 1);
  FInventory->RemoveGroup("tools");
  EXPECT_EQ(hammer->Group(), nullptr);
  EXPECT_EQ(FInventory->FindGroup("tools"), nullptr);
  Bakery();
  FInventory->RemoveManufacturer("bread");
  EXPECT_EQ(FInventory->FindManufacturer("bread"), nullptr);
}

TEST_F(InventoryTest, ItemsWithoutTemplate) {
  // An item added straight to the list has no template, so it has no name and cannot be upgraded
  // or downgraded.
  TNorvaleInventoryCollectable* loose = FInventory->CollectedItems()->Add();
  loose->SetId("loose");
  EXPECT_EQ(loose->GetCurrentName(), "");
  EXPECT_FALSE(loose->IsUpgradable());
  EXPECT_FALSE(loose->IsDowngradable());
  EXPECT_EQ(FInventory->Upgrade(loose), nullptr);
  TNorvaleInventoryGroup* g = FInventory->AddGroup("g");
  EXPECT_EQ(g->CountCollectables(), 0);
  TNorvaleInventoryManufacturer* bakery = Bakery();
  // AddEntry skips the checks AddIngredient makes, so an entry with a null template and quantity 4
  // is listed and prints as "(4)".
  bakery->Ingredients()->AddEntry(nullptr, 4);
  EXPECT_EQ(bakery->GetDescriptionString(), "bread: flour(2) + water(1) + (4) => (loaf(1))");
  EXPECT_FALSE(bakery->Verify({loose}));
  Own(FInventory->FindItemTemplate("flour"), 2);
  Own(FInventory->FindItemTemplate("water"), 1);
  TNorvaleInventoryItemList offer = FInventory->CollectedItems()->ToArray();
  // The null-template entry is not asked of the offer, so flour and water alone verify.
  EXPECT_TRUE(bakery->Verify(offer));
  TNorvaleInventoryManufacturingProcess* process = bakery->Start(offer);
  // The loose item is not consumed.
  EXPECT_EQ(process->Collectables()->Count(), 2);
  EXPECT_EQ(FInventory->FindFirstCollectedItem(std::string("loose")), loose);
}

TEST_F(InventoryTest, NamesFollowTheLanguage) {
  TNorvaleInventoryItemTemplate* sword = Template("sword");
  sword->Name()->AddOrSetValue("en-us", "Sword");
  sword->Name()->AddOrSetValue("de-de", "Schwert");
  TNorvaleInventoryCollectable* item = Own(sword, 1);
  EXPECT_EQ(item->GetCurrentName(), "Sword");
  // Switching the language changes which name an item shows, and the item's own name overrides its
  // template's.
  FInventory->SetLanguage(LanguageCodeToIndex("de-de"));
  EXPECT_EQ(FInventory->GetCurrentLanguageName(), "de-de");
  EXPECT_EQ(item->GetCurrentName(), "Schwert");
  item->Name()->AddOrSetValue("de-de", "Mein Schwert");
  EXPECT_EQ(item->GetCurrentName(), "Mein Schwert");
  // Language index 1 has no entry in the template's name, so the name is empty.
  FInventory->SetLanguage(1);
  EXPECT_EQ(sword->GetCurrentName(), "");
}

TEST_F(InventoryTest, AssignCopiesByKind) {
  TNorvaleInventoryItemTemplate* sword = Template("sword", 3, false);
  sword->SetWeight(2);
  sword->SetImageIndex(4);
  sword->Parameters()->AddOrSetValue("damage", rtl::TValue::From(7));
  TNorvaleInventoryItemTemplate* ore = Template("ore");
  sword->AddDependency(ore, 2);
  Own(ore, 2);
  sword->SetData(rtl::TValue::From(1));
  TNorvaleInventoryItemTemplate* copy = FInventory->ItemTemplates()->Add();
  // A template copies its settings, parameters and data, and its dependencies as new entries
  // rather than shared ones.
  copy->Assign(sword);
  EXPECT_EQ(copy->Id(), "sword");
  EXPECT_EQ(copy->MaxQuantity(), 3);
  EXPECT_FALSE(copy->IsPooled());
  EXPECT_EQ(copy->ImageIndex(), 4);
  EXPECT_EQ(copy->Parameters()->Items("damage").AsInteger(), 7);
  ASSERT_EQ(copy->Dependency()->Count(), 1);
  EXPECT_NE((*copy->Dependency())[0], (*sword->Dependency())[0]);
  EXPECT_EQ(copy->Data().AsInteger(), 1);
  // A collected item copies what an item has, not its template, quantity or weight.
  TNorvaleInventoryCollectable* item = Own(sword, 1);
  item->SetQuantity(5);
  TNorvaleInventoryCollectable* other = FInventory->CollectedItems()->Add();
  // A collected item copies its own fields such as the id, but its template, quantity and weight
  // stay at the defaults null, 1 and 0.
  other->Assign(item);
  EXPECT_EQ(other->Id(), "sword");
  EXPECT_EQ(other->Template(), nullptr);
  EXPECT_EQ(other->Quantity(), 1);
  EXPECT_EQ(other->Weight(), 0);
}

TEST_F(InventoryTest, ImageLists) {
  // LOD 0 is 24 square and LOD 2 is 128 square; LOD 1, seen below, is 64.
  EXPECT_EQ(FInventory->VisualItems()->GetImageLODSize(0), (fmx::TPoint{24, 24}));
  EXPECT_EQ(FInventory->VisualItems()->GetImageLODSize(2), (fmx::TPoint{128, 128}));
  // An empty LOD still yields a list, and the same one is returned on the next call; index 3 is
  // out of range and gives null.
  fmx::TImageList* empty = FInventory->GetImageList(1);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Count(), 0);
  EXPECT_EQ(FInventory->GetImageList(1), empty);
  EXPECT_EQ(FInventory->GetImageList(3), nullptr);

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "norvale_inventory_images";
  std::filesystem::create_directories(dir);
  const std::string png = (dir / "shield.png").string();
  fmx::TBitmap source(10, 20);
  source.Clear(fmx::TAlphaColor(0xFF336699));
  source.SaveToFile(png);

  {
    rtl::TLogCapture log;
    // Index -1 appends and 0 inserts at the front, so "first" ends up at position 0.
    FInventory->AddVisualItem(-1, "shield", "", png, "", "shield.nv3");
    FInventory->AddVisualItem(-1, "ghost", "", "missing.png", "", "");
    FInventory->AddVisualItem(0, "first", "", "", "", "");
    ASSERT_EQ(FInventory->VisualItems()->Count(), 3);
    EXPECT_EQ(FInventory->VisualItems()->Items(0)->DisplayName(), "first");
    fmx::TImageList* list = FInventory->GetImageList(1);
    ASSERT_EQ(list->Count(), 3);
    EXPECT_EQ(list->Source()->Items(1)->Name(), "shield");
    fmx::TBitmap* bitmap = list->Source()->Items(1)->MultiResBitmap()->Items(0)->Bitmap();
    // The 10 by 20 source is scaled to the LOD 1 size of 64 square, and the destination layer
    // covers that whole size.
    EXPECT_EQ(bitmap->Width(), 64);
    EXPECT_EQ(bitmap->Height(), 64);
    EXPECT_EQ(list->Destination()->Items(1)->Layers()->Items(0)->Name(), "shield");
    EXPECT_EQ(list->Destination()->Items(1)->Layers()->Items(0)->SourceRect(), fmx::TRectF::Create(0, 0, 64, 64));
    EXPECT_TRUE(log.Contains("<WARNING> [LOD #1] visual item #2 - image not found: missing.png"));
    // Both a missing file and an empty LOD path log a warning carrying the item's index.
    EXPECT_TRUE(log.Contains("<WARNING> [LOD #1] visual item #0 - image not found: "));
  }
  {
    FInventory->RemoveVisualItem("first");
    rtl::TLogCapture log;
    FInventory->GetImageList(1);
    // After "first" is removed the list is rebuilt on request, the indices shift, and only the
    // missing file is reported again, now as #1.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"<WARNING> [LOD #1] visual item #1 - image not found: missing.png"}));
  }
  // A handler fills the bitmaps instead.
  std::vector<std::string> asked;
  // With a handler set, each visual item's bitmap at the LOD size is passed to it together with
  // that LOD's resource path, which is empty here for LOD 2.
  FInventory->SetOnLoadResource([&](TNorvaleInventory*, rtl::Integer AIndex, const std::string& AResource,
                                    TNorvaleInventoryVisualItem* AItem, fmx::TBitmap* ABitmap) {
    asked.push_back(std::to_string(AIndex) + " " + AItem->DisplayName() + " " + AResource);
    ABitmap->Clear(fmx::TAlphaColor(0xFFFF0000));
  });
  // Marking LOD 2 as modified makes the next request rebuild it through the handler.
  FInventory->SetImageListModified(2);
  fmx::TImageList* lod2 = FInventory->GetImageList(2);
  EXPECT_EQ(asked, (std::vector<std::string>{"2 shield ", "2 ghost "}));
  EXPECT_EQ(lod2->Source()->Items(0)->MultiResBitmap()->Items(0)->Bitmap()->Width(), 128);
  FInventory->ClearVisualItems();
  EXPECT_EQ(FInventory->GetImageList(2)->Count(), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(InventoryTest, ComponentStreamsResolveReferencesAfterLoading) {
  // Reading component text needs the class to be registered; it is unregistered at the end so
  // other tests see no leftover registration.
  rtl::RegisterClass(TNorvaleInventory::StaticClass());
  FInventory->SetName("Inventory1");
  TNorvaleInventoryGroup* weapons = FInventory->AddGroup("weapons");
  weapons->Name()->AddOrSetValue("en-us", "Weapons \"sharp\"");
  TNorvaleInventoryItemTemplate* sword = Template("sword", 2, false);
  TNorvaleInventoryItemTemplate* sharp = Template("sharp");
  sword->SetGroup(weapons);
  sword->SetUpgradeItem(sharp);
  sharp->SetDowngradeItem(sword);
  sword->Parameters()->AddOrSetValue("damage", rtl::TValue::From(2.5));
  Own(sword, 1)->Name()->AddOrSetValue("de-de", "Mein Schwert");
  FInventory->AddVisualItem(-1, "v", "a.png", "b.png", "c.png", "m.nv3");
  const std::string text = rtl::WriteComponentText(FInventory.get());
  // References are written as ids such as GroupID, UpgradeItemID and TemplateID, and a reference
  // left unset is not written at all.
  EXPECT_NE(text.find("GroupID = 'weapons'"), std::string::npos) << text;
  EXPECT_NE(text.find("UpgradeItemID = 'sharp'"), std::string::npos) << text;
  EXPECT_NE(text.find("TemplateID = 'sword'"), std::string::npos) << text;
  EXPECT_EQ(text.find("GroupID = ''"), std::string::npos) << text;

  rtl::TOwned<TNorvaleInventory> copy(rtl::Create<TNorvaleInventory>(nullptr));
  // Reading back resolves those ids to the copy's own objects only after everything has been read.
  rtl::ReadComponentText(text, copy.get());
  ASSERT_EQ(copy->ItemTemplates()->Count(), 2);
  TNorvaleInventoryItemTemplate* sword2 = copy->FindItemTemplate("sword");
  TNorvaleInventoryItemTemplate* sharp2 = copy->FindItemTemplate("sharp");
  EXPECT_EQ(sword2->Group(), copy->FindGroup("weapons"));
  EXPECT_EQ(sword2->UpgradeItem(), sharp2);
  EXPECT_EQ(sharp2->DowngradeItem(), sword2);
  EXPECT_EQ(sword2->MaxQuantity(), 2);
  EXPECT_FALSE(sword2->IsPooled());
  EXPECT_EQ(sword2->Parameters()->Items("damage").AsType<double>(), 2.5);
  EXPECT_EQ(copy->FindGroup("weapons")->Name()->Items("en-us"), "Weapons \"sharp\"");
  ASSERT_EQ(copy->CollectedItems()->Count(), 1);
  EXPECT_EQ(copy->CollectedItems()->Items(0)->Template(), sword2);
  EXPECT_EQ(copy->CollectedItems()->Items(0)->Name()->Items("de-de"), "Mein Schwert");
  ASSERT_EQ(copy->VisualItems()->Count(), 1);
  EXPECT_EQ(copy->VisualItems()->Items(0)->ModelFile(), "m.nv3");
  rtl::UnRegisterClass(TNorvaleInventory::StaticClass());
}

// A timer's handler may replace itself while it runs (the timer calls a copy).
TEST(FrameworkTimer, HandlerMayReplaceItselfWhileRunning) {
  rtl::TFakeClockScope clock;
  rtl::TOwned<fmx::TTimer> timer(rtl::Create<fmx::TTimer>(nullptr));
  timer->SetInterval(100);
  std::vector<std::string> calls;
  // The text is long enough to live on the heap, so using it after its closure is destroyed would
  // read freed memory.
  std::string tag = "first handler with a long enough text to live on the heap";
  timer->SetOnTimer([&calls, &timer, tag](rtl::TObject*) {
    timer->SetOnTimer([&calls](rtl::TObject*) { calls.push_back("second"); });
    calls.push_back(tag);
  });
  // The first tick runs the original handler, which installs the second one; the second tick runs
  // the second.
  clock->Advance(100);
  fmx::TPlatformTimerService::Default().ProcessTimers();
  clock->Advance(100);
  fmx::TPlatformTimerService::Default().ProcessTimers();
  EXPECT_EQ(calls, (std::vector<std::string>{tag, "second"}));
}

TEST_F(InventoryTest, MissingImageIsLoggedOnce) {
  FInventory->AddVisualItem(-1, "ghost", "", "missing.png", "", "");
  rtl::TLogCapture log;
  fmx::TImageList* list = FInventory->GetImageList(1);
  // A missing image logs exactly one warning when the list is built.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"<WARNING> [LOD #1] visual item #0 - image not found: missing.png"}));
  // The bitmap stays empty at the level's size.
  EXPECT_EQ(list->Source()->Items(0)->MultiResBitmap()->Items(0)->Bitmap()->Width(), 64);
  // Building the list clears its modified flag, so the next request returns the cached list
  // without another warning.
  EXPECT_FALSE(FInventory->ImageListModified(1));
  EXPECT_EQ(FInventory->GetImageList(1), list);
  EXPECT_EQ(log.Lines().size(), 1u);
}
