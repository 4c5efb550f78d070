// Load options: the constructors, the extension, additional animations and named streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Norvale.DefTypes.h"
#include "rtl/Streams.h"

using namespace Norvale;

namespace {

// Without an explicit extension it is taken from the path; the overload given ".fbx" uses that
// instead of the path's ".nv3".
TEST(LoadOptions, ExtensionComesFromExtOrThePath) {
  EXPECT_EQ(TNorvaleLoadOptions::Create("models/ship.nv3", nullptr, nullptr).GetExtension(), ".nv3");
  EXPECT_EQ(TNorvaleLoadOptions::Create("models/ship.nv3", ".fbx", nullptr, nullptr).GetExtension(), ".fbx");
}

TEST(LoadOptions, EveryConstructorImportsAllAndHasNoLimitOrCache) {
  const TAnimationCachingFlags flags{TAnimationCachingFlag::Compressed};
  int calls = 0;
  // The four Create overloads are put into one list and checked alike; only the last one passes a
  // status callback, so calling OnStatus wherever it is set must count exactly one call.
  for (const TNorvaleLoadOptions& options :
       {TNorvaleLoadOptions::Create("a", nullptr, nullptr), TNorvaleLoadOptions::Create("a", ".x", nullptr, nullptr),
        TNorvaleLoadOptions::Create("a", flags, nullptr, nullptr),
        TNorvaleLoadOptions::Create("a", flags, [&](rtl::TObject*) { ++calls; }, nullptr, nullptr)}) {
    EXPECT_EQ(options.FileInfo.PathOrUID, "a");
    EXPECT_TRUE(options.ImportLights && options.ImportCameras && options.ImportAnimations);
    // Zero texture limits and no bitmap cache are the starting state of every overload.
    EXPECT_EQ(options.TextureLimits, (fmx::TPoint{0, 0}));
    EXPECT_EQ(options.BitmapCache, nullptr);
    EXPECT_TRUE(options.AdditionalAnimations.empty());
    if (options.OnStatus) options.OnStatus(nullptr);
  }
  EXPECT_EQ(calls, 1);
}

TEST(LoadOptions, AddAnimationNeedsAnExistingFile) {
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create("a", nullptr, nullptr);
  options.ImportAnimations = false;
  // A missing file is refused with -1 and leaves ImportAnimations off; an existing file gets index
  // 0 and switches it on.
  EXPECT_EQ(options.AddAnimation("/nonexistent/walk.nv3"), -1);
  EXPECT_FALSE(options.ImportAnimations);
  const std::string path = testing::TempDir() + "load_options_anim.nv3";
  std::ofstream(path) << "x";
  EXPECT_EQ(options.AddAnimation(path), 0);
  EXPECT_TRUE(options.ImportAnimations);
  std::remove(path.c_str());
}

TEST(LoadOptions, StorageKeepsDuplicatesAndFindsTheFirst) {
  TNorvaleLoadOptions options = TNorvaleLoadOptions::Create("a", nullptr, nullptr);
  rtl::TMemoryStream first, second;
  // A null stream is refused with -1. The same name given twice gets two entries, GetStorage
  // returns the first, and the name match is case-sensitive.
  EXPECT_EQ(options.AddStorage("s", nullptr), -1);
  EXPECT_EQ(options.AddStorage("s", &first), 0);
  EXPECT_EQ(options.AddStorage("s", &second), 1);
  EXPECT_EQ(options.GetStorage("s"), &first);
  EXPECT_EQ(options.GetStorage("S"), nullptr);
}

}  // namespace
