// The bitmap cache: lookup by file name, owning and referring entries, their published
// properties, and the exchange with a model's texture assets.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Norvale.AssetsManager.h"
#include "Norvale.DefTypes.h"
#include "definitions/CaseLabel.h"
#include "fmx/Bitmaps.h"
#include "rtl/Rtti.h"

using namespace Norvale;
using rtl::TOwned;

namespace {

// Each case gives the cached file names in insertion order, the name asked for and the expected
// index.
struct TFindCase {
  std::vector<const char*> Entries;
  const char* Asked;
  int Expected;  // entry index, -1 for none
};
// Gives gtest a readable case name built from the entries joined with ';' and the asked name.
void PrintTo(const TFindCase& ACase, std::ostream* AOut) {
  std::string entries;
  for (const char* entry : ACase.Entries) entries += std::string(entry) + ";";
  *AOut << nvtest::CaseLabel({entries, ACase.Asked});
}

class BitmapCacheFindTest : public testing::TestWithParam<TFindCase> {};

// FindBitmap prefers an exact match. Otherwise it takes the first entry whose file-name part
// matches. Example: with {"wood.png", "c:/assets/wood.png"}, asking "c:/assets/wood.png" gives 1,
// not 0. Backslashes separate path parts too, and comparison is case-sensitive.
TEST_P(BitmapCacheFindTest, ExactNameFirstThenFileName) {
  TNorvaleBitmapCache cache(nullptr);
  for (const char* name : GetParam().Entries) cache.Add()->SetFilename(name);
  TNorvaleBitmapCacheEntry* found = cache.FindBitmap(GetParam().Asked);
  if (GetParam().Expected < 0)
    EXPECT_EQ(found, nullptr);
  else
    EXPECT_EQ(found, cache.Items(GetParam().Expected)) << GetParam().Asked;
}

INSTANTIATE_TEST_SUITE_P(
    Names, BitmapCacheFindTest,
    testing::Values(TFindCase{{"c:/assets/wood.png"}, "textures/wood.png", 0},
                    TFindCase{{"c:/assets/wood.png"}, "c:/assets/wood.png", 0},
                    TFindCase{{"wood.png", "c:/assets/wood.png"}, "c:/assets/wood.png", 1},
                    TFindCase{{"a/wood.png", "b/wood.png"}, "c/wood.png", 0},
                    TFindCase{{"c:\\assets\\wood.png"}, "wood.png", 0},
                    TFindCase{{"c:/assets/wood.png"}, "Wood.png", -1},
                    TFindCase{{}, "wood.png", -1}));

// An owning entry starts with an empty bitmap of its own and copies whatever it is given. A
// referring entry holds a shared bitmap and ignores both SetBitmap and Assign.
TEST(BitmapCacheEntryTest, OwningEntriesCopyAndReferringEntriesIgnoreAssignment) {
  TNorvaleBitmapCache cache(nullptr);
  TNorvaleBitmapCacheEntry* owning = cache.Add();
  EXPECT_FALSE(owning->IsOnlyRef());
  ASSERT_NE(owning->Bitmap(), nullptr);
  EXPECT_TRUE(owning->Bitmap()->IsEmpty());
  {
    fmx::TBitmap source(4, 2);
    source.Clear(fmx::claRed);
    owning->SetBitmap(&source);
    EXPECT_NE(owning->Bitmap(), &source);
  }
  EXPECT_EQ(owning->Bitmap()->Width(), 4);  // the copy outlives its source
  EXPECT_EQ(fmx::TAlphaColor(owning->Bitmap()->Pixels()[0]), fmx::claRed);

  TSharedBitmap shared = MakeSharedBitmap(rtl::Create<fmx::TBitmap>(1, 1));
  TNorvaleBitmapCacheEntry* referring = cache.Add();
  referring->SetBitmapReference("c:/tex/a.png", shared);
  EXPECT_TRUE(referring->IsOnlyRef());
  EXPECT_EQ(referring->Filename(), "c:/tex/a.png");
  EXPECT_EQ(referring->Bitmap(), shared.get());
  fmx::TBitmap other(8, 8);
  referring->SetBitmap(&other);
  EXPECT_EQ(referring->Bitmap(), shared.get());
  EXPECT_EQ(shared->Width(), 1);
  referring->Assign(owning);  // an assignment through the entry is ignored too
  EXPECT_EQ(shared->Width(), 1);

  cache.Delete(referring->Index());  // the referred bitmap lives on
  // A count of 1 means that deleting the entry released its share, leaving only the local pointer.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(shared->Width(), 1);
}

// Assign copies the image but not the file name, so the copy outlives its source. Pixel 8 is the
// last pixel of the 3x3 image. Assigning from a non-entry throws EConvertError.
TEST(BitmapCacheEntryTest, CopiedEntrySurvivesFreeingItsSource) {
  TNorvaleBitmapCache cache(nullptr);
  TNorvaleBitmapCacheEntry* source = cache.Add();
  source->SetFilename("src.png");
  fmx::TBitmap image(3, 3);
  image.Clear(fmx::claBlue);
  source->SetBitmap(&image);
  TNorvaleBitmapCacheEntry* copy = cache.Add();
  copy->Assign(source);
  EXPECT_EQ(copy->Filename(), "");  // the file name is not copied
  cache.Delete(source->Index());
  ASSERT_EQ(cache.Count(), 1);
  EXPECT_EQ(copy->Bitmap()->Width(), 3);
  EXPECT_EQ(fmx::TAlphaColor(copy->Bitmap()->Pixels()[8]), fmx::claBlue);
  EXPECT_THROW(copy->Assign(&cache), rtl::EConvertError);
}

// Exactly two properties are published, in this order, and both read and write through the entry's
// own accessors.
TEST(BitmapCacheEntryTest, PublishedPropertiesForFormStreaming) {
  TNorvaleBitmapCache cache(nullptr);
  TNorvaleBitmapCacheEntry* entry = cache.Add();
  std::vector<std::string> names;
  for (const rtl::TPropInfo* prop : rtl::GetPropList(entry)) names.push_back(prop->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Filename", "Bitmap"}));
  rtl::SetPropValue(entry, "Filename", rtl::TValue::From(std::string("x.png")));
  EXPECT_EQ(entry->Filename(), "x.png");
  fmx::TBitmap image(2, 5);
  rtl::SetPropValue(entry, "Bitmap", rtl::TValue::From(&image));
  EXPECT_EQ(entry->Bitmap()->Height(), 5);
  EXPECT_EQ(rtl::GetPropValue(entry, "Bitmap").AsType<fmx::TBitmap*>(), entry->Bitmap());
}

// RequestBitmapCache(nullptr) does nothing. Given a cache, it drops existing entries and adds one
// referring entry per registered texture asset, sharing that asset's bitmap.
TEST(BitmapCacheModelTest, RequestAndApply) {
  TNorvaleBitmapCache cache(nullptr);
  {
    TModelDef model;
    model.RequestBitmapCache(nullptr);
    auto* asset = rtl::Create<TNorvaleTextureAsset>(nullptr);
    asset->ImportFromCachedBitmap("c:/tex/wood.png", MakeSharedBitmap(rtl::Create<fmx::TBitmap>(2, 2)));
    model.RegisterTextureAsset(asset);
    cache.Add()->SetFilename("stale");
    model.RequestBitmapCache(&cache);
    ASSERT_EQ(cache.Count(), 1);
    EXPECT_EQ(cache.Items(0)->Filename(), "c:/tex/wood.png");
    EXPECT_TRUE(cache.Items(0)->IsOnlyRef());
    EXPECT_EQ(cache.Items(0)->Bitmap(), asset->Bitmap());
  }
  // The model and its asset are gone; the entry still holds the image for the form stream.
  ASSERT_NE(cache.Items(0)->Bitmap(), nullptr);
  EXPECT_EQ(cache.Items(0)->Bitmap()->Width(), 2);

  TNorvaleBitmapCacheEntry* owned = cache.Add();
  owned->SetFilename("d:/brick.jpg");
  fmx::TBitmap brick(5, 1);
  owned->SetBitmap(&brick);
  TModelDef model;
  model.ApplyBitmapCache(nullptr);
  model.ApplyBitmapCache(&cache);
  // ApplyBitmapCache makes one texture asset per entry, in cache order. The asset from the owning
  // entry keeps only the file-name part as Filename and the full path as OriginalFilename. It
  // shares the bitmap, and the entry becomes a referring one.
  ASSERT_EQ(model.TextureAssets().Count(), 2);
  auto* second = dynamic_cast<TNorvaleTextureAsset*>(model.TextureAssets()[1]);
  EXPECT_EQ(second->Filename(), "brick.jpg");
  EXPECT_EQ(second->OriginalFilename(), "d:/brick.jpg");
  EXPECT_TRUE(second->IsStandalone());
  EXPECT_TRUE(second->Cached());
  EXPECT_EQ(second->Bitmap(), owned->Bitmap());
  EXPECT_TRUE(owned->IsOnlyRef());
}

}  // namespace
