// The driver's defines are held once: every builder made while one driver answers shares
// its strings, extension list and defines, a builder that changes one of them gets its own
// copy, and the define dictionary behaves as a plain insertion-ordered one throughout.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.GLSL.h"

using namespace Norvale;

namespace {

using TPairs = std::vector<std::pair<std::string, bool>>;

TPairs PairsOf(const TNorvaleValueDictionary& ADictionary) {
  TPairs pairs;
  for (const auto& pair : ADictionary) pairs.emplace_back(pair.first, pair.second.AsBoolean());
  return pairs;
}

[[maybe_unused]] std::string ManyExtensions(int ACount) {
  std::string text;
  for (int i = 0; i < ACount; ++i) text += "GL_ARB_made_up_extension_number_" + std::to_string(i) + " ";
  return text;
}

}  // namespace

TEST(GLSLDriverDefines, BuildersOfOneDriverShareItsDefines) {
  nvtest::TFakeDriver driver({"Acme Graphics", "Acme Renderer 9", "4.6.0 Build 31", "GL_ARB_one GL_EXT_two "});
  auto v1 = nvtest::MakeVertexBuilder();
  auto f1 = nvtest::MakeFragmentBuilder();
  auto v2 = nvtest::MakeVertexBuilder();
  ASSERT_NE(v1->Driver(), nullptr);
  EXPECT_EQ(v1->Driver(), f1->Driver());
  EXPECT_EQ(v1->Driver(), v2->Driver());
  EXPECT_EQ(v1->Extensions(), f1->Extensions()) << "one extension list";
  for (const auto* b : {static_cast<const TNorvaleGLSLNodeBuilder*>(v1.get()), static_cast<const TNorvaleGLSLNodeBuilder*>(f1.get())})
    EXPECT_TRUE(b->Defines().Shares(&b->Driver()->Defines));
  // The defines read as before: the driver's first, then the stage's.
  const TPairs expected = {{"LINUX", true},         {"ACME GRAPHICS", true}, {"ACME RENDERER 9", true},
                           {"4.6.0", true},         {"GL_ARB_ONE", true},    {"GL_EXT_TWO", true},
                           {"FRAGMENTSHADER", true}, {"VARYING_STRUCTS", true}, {"INOUTVARS", true},
                           {"USE_EMISSIVE", true}};
  EXPECT_EQ(PairsOf(f1->Defines()), expected);

  // Changing a driver define in one builder leaves the others' as they were.
  f1->RemoveDefine("GL_ARB_ONE");
  f1->AddDefine("GL_EXT_TWO", rtl::TValue::From(false));
  EXPECT_FALSE(f1->Defined("GL_ARB_ONE"));
  EXPECT_FALSE(f1->Defines().Find("GL_EXT_TWO")->AsBoolean());
  EXPECT_EQ(PairsOf(f1->Defines())[4], (std::pair<std::string, bool>{"GL_EXT_TWO", false})) << "kept its place";
  EXPECT_TRUE(v1->Defined("GL_ARB_ONE"));
  EXPECT_TRUE(v2->Defines().Find("GL_EXT_TWO")->AsBoolean());
  EXPECT_TRUE(v1->Defines().Shares(&v1->Driver()->Defines));
  // Setting a driver define to the value it has changes nothing and keeps it shared.
  v1->AddDefine("GL_ARB_ONE");
  EXPECT_TRUE(v1->Defines().Shares(&v1->Driver()->Defines));

  // A builder made while another driver answers gets that driver's record.
  nvtest::TFakeDriver other({"Other", "Other R", "4.5", "GL_ARB_three"});
  auto v3 = nvtest::MakeVertexBuilder();
  EXPECT_NE(v3->Driver(), v1->Driver());
  EXPECT_EQ(v3->Vendor(), "Other");
  EXPECT_TRUE(v3->Defined("GL_ARB_THREE"));
  EXPECT_FALSE(v3->Defined("GL_ARB_ONE"));
  EXPECT_EQ(v1->Vendor(), "Acme Graphics");
}

// Many builders of a driver with many extensions hold them once: a builder pair costs about
// the same heap whatever the number of extensions.
TEST(GLSLDriverDefines, ABuilderPairsHeapDoesNotGrowWithTheExtensions) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  constexpr int Pairs = 20;
  auto heapPerPair = [](int AExtensions) {
    nvtest::TFakeDriver driver({"Acme Graphics", "Acme Renderer 9", "4.6.0", ManyExtensions(AExtensions)});
    // The driver's record itself is made once, before the measure.
    auto first = nvtest::MakeVertexBuilder();
    std::vector<std::pair<nvtest::TVertexBuilder, nvtest::TFragmentBuilder>> builders;
    builders.reserve(Pairs);
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < Pairs; ++i) builders.emplace_back(nvtest::MakeVertexBuilder(), nvtest::MakeFragmentBuilder());
    return (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before)) / Pairs;
  };
  const double few = heapPerPair(2), many = heapPerPair(300);
  // Copied into both builders, 300 names of about 40 characters took some 200 KB a pair.
  EXPECT_LT(many - few, 4096) << "few extensions: " << few << " bytes a pair, 300: " << many;
#endif
}

// The define dictionary with a shared first part behaves as a plain insertion-ordered
// dictionary under any sequence of additions, replacements and removals, on both sides of
// the size at which it starts a name index.
TEST(GLSLDriverDefines, ASharedDictionaryBehavesAsAPlainOne) {
  auto shared = std::make_shared<TNorvaleValueDictionary>();
  for (int i = 0; i < 12; ++i) shared->AddOrSetValue("S" + std::to_string(i), rtl::TValue::From(true));
  std::mt19937 random(7);
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    TNorvaleValueDictionary dictionary, plain;
    const bool useShared = run % 4 != 3;
    if (useShared) {
      dictionary.Share(shared);
      for (const auto& pair : *shared) plain.AddOrSetValue(pair.first, pair.second);
    }
    TPairs model = PairsOf(plain);
    for (int step = 0; step < 40; ++step) {
      const std::string name = (random() % 2 ? "S" : "O") + std::to_string(random() % 14);
      const bool value = random() % 2;
      switch (random() % 5) {
        case 0:
        case 1:
        case 2: {
          dictionary.AddOrSetValue(name, rtl::TValue::From(value));
          auto it = std::find_if(model.begin(), model.end(), [&](const auto& AP) { return AP.first == name; });
          if (it != model.end())
            it->second = value;
          else
            model.emplace_back(name, value);
          break;
        }
        case 3: {
          dictionary.Remove(name);
          std::erase_if(model, [&](const auto& AP) { return AP.first == name; });
          break;
        }
        default: {
          // A copy is a dictionary of its own.
          TNorvaleValueDictionary copy = dictionary;
          copy.AddOrSetValue("copy-only", rtl::TValue::From(true));
          copy.Remove(name);
          dictionary = TNorvaleValueDictionary(dictionary);
        }
      }
      ASSERT_EQ(PairsOf(dictionary), model) << "after step " << step;
      ASSERT_EQ(dictionary.Count(), static_cast<Integer>(model.size()));
      for (int i = 0; i < 14; ++i)
        for (const char* prefix : {"S", "O"}) {
          const std::string probe = prefix + std::to_string(i);
          const bool inModel =
              std::find_if(model.begin(), model.end(), [&](const auto& AP) { return AP.first == probe; }) != model.end();
          ASSERT_EQ(dictionary.ContainsKey(probe), inModel) << probe;
        }
    }
    EXPECT_FALSE(dictionary.ContainsKey("copy-only"));
    dictionary.Clear();
    EXPECT_EQ(dictionary.Count(), 0);
    EXPECT_EQ(dictionary.begin(), dictionary.end());
  }
  EXPECT_EQ(shared->Count(), 12) << "the shared part never changes";
}
