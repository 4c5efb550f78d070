// The names a material source's bitmap pool takes (each becomes a sampler of the generated
// shaders), and setters whose default texture slots do not fit the pool: they raise and
// leave source and material as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Default.h"
#include "Norvale.Material.PBR.h"

using namespace Norvale;
using fmx::TContextShaderKind;

namespace {

using TSource = rtl::TOwned<TNorvaleDefaultMaterialSource>;

// Adds a 2D, pixel-stage entry with RGBA8 components, RGBA order and unsigned bytes. It returns
// whatever AddBitmap gives back, which is the existing entry when the name is already in the pool
// (see ANameIsInThePoolOnce).
TNorvaleBitmapPoolEntry* AddPlain(TNorvaleDefaultMaterialSource& ASource, const std::string& AName) {
  return ASource.AddBitmap(AName, TPixelFormatEx::RGBA8, TPixelFormatEx::RGBA, TNorvaleTextureDataType::dtUnsignedByte,
                           false, true, false, TContextShaderKind::PixelShader, TNorvaleTextureKind::Texture2D);
}

// Runs the action and returns the message of the rtl::Exception it raises. Exceptions of any other
// type pass through to the test.
std::string ExceptionMessage(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  // A fixed text rather than an empty string, so that an EXPECT_EQ against the expected message
  // prints plainly when nothing was raised.
  return "(nothing raised)";
}

// Gives the display names in pool order. An entry that was added but never named shows up as "".
std::vector<std::string> EntryNames(const TNorvaleDefaultMaterialSource& ASource) {
  std::vector<std::string> names;
  for (int i = 0; i < ASource.Bitmaps()->Count(); ++i) names.push_back(ASource.Bitmaps()->Items(i)->DisplayName());
  return names;
}

// Everything a failed setter must leave alone.
struct TState {
  // The names and order of the source's bitmap entries.
  std::vector<std::string> Entries;
  // The entry objects themselves. A setter that swapped entries for new ones under the same names
  // would still differ here.
  std::vector<TNorvaleBitmapPoolEntry*> EntryObjects;
  // The names of the material's texture pool, which the source builds from its bitmap pool.
  std::vector<std::string> Textures;
  // The shader defines as name/value text pairs, in the order the shader nodes hold them.
  std::vector<std::pair<std::string, std::string>> VertexDefines, FragmentDefines;
  // The full generated shader text of both stages.
  std::string VertexText, FragmentText;
  // The six material switches, in the order filled in by the constructor.
  bool Flags[6] = {};
  bool NeedsShaderUpdate = false;

  // Takes the snapshot from the source and from the default material it drives, so that a
  // comparison covers both sides.
  explicit TState(const TNorvaleDefaultMaterialSource& ASource) {
    TNorvaleDefaultMaterial* m = ASource.DefaultMaterial();
    Entries = EntryNames(ASource);
    for (int i = 0; i < ASource.Bitmaps()->Count(); ++i) EntryObjects.push_back(ASource.Bitmaps()->Items(i));
    for (int i = 0; i < m->Textures()->Count(); ++i) Textures.push_back(m->Textures()->Items(i)->DisplayName());
    for (const auto& d : m->VertexShaderNode()->Defines()) VertexDefines.emplace_back(d.first, d.second.ToString());
    for (const auto& d : m->FragmentShaderNode()->Defines()) FragmentDefines.emplace_back(d.first, d.second.ToString());
    VertexText = m->VertexShaderNode()->ToString();
    FragmentText = m->FragmentShaderNode()->ToString();
    // The order here fixes what each slot of Flags means. Two snapshots only compare meaningfully
    // because both are filled in this same order.
    const bool flags[] = {m->Shadows(), m->Reflections(), m->Refractions(), m->Environment(), m->UseTexturing(),
                          m->AllowShadowMapTexture()};
    std::copy(std::begin(flags), std::end(flags), Flags);
    NeedsShaderUpdate = m->NeedsShaderUpdate();
  }
  // The defaulted comparison checks every member, and compares the Flags array element by element.
  bool operator==(const TState& AOther) const = default;
};

// The message each case of ASetterWhoseSlotsDoNotFit expects when a switch needs more pool slots
// than are left.
const std::string Full = "failed to add bitmap to pool - maximum number of textures in pool reached = 16";

}  // namespace

TEST(MaterialPoolNames, NamesThatBreakTheShadersAreRefusedWhereverTheyAreSet) {
  struct TCase {
    std::string Name;
    std::string Reason;
  };
  const TCase cases[] = {
      {"My Texture", "is not a shader identifier (letters, digits and underscores only)"},
      {"Tex.Diffuse", "is not a shader identifier (letters, digits and underscores only)"},
      {"Tex[0]", "is not a shader identifier (letters, digits and underscores only)"},
      {"Ünicode", "is not a shader identifier (letters, digits and underscores only)"},
      {"Lights", "is reserved by the material's shaders"},
      {"Material", "is reserved by the material's shaders"},
      {"PassData", "is reserved by the material's shaders"},
      {"LightsCount", "is reserved by the material's shaders"},
      {"PoolTexture", "is reserved by the material's shaders"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // SetDisplayName raises this reason as it is. AddBitmap puts "failed to add bitmap to pool - "
    // in front of it (see the next check).
    const std::string reason = "bitmap pool entry name \"" + c.Name + "\" " + c.Reason;
    TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    AddPlain(*s, "Kept");
    EXPECT_EQ(ExceptionMessage([&] { AddPlain(*s, c.Name); }), "failed to add bitmap to pool - " + reason);
    // The refused add leaves no entry behind, so only the earlier entry is in the pool.
    EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Kept"}));
    // Named through the collection: the entry keeps its old name.
    TNorvaleBitmapPoolEntry* entry = s->Bitmaps()->Items(0);
    // Renaming an existing entry raises the bare reason and keeps the entry's old name.
    EXPECT_EQ(ExceptionMessage([&] { entry->SetDisplayName(c.Name); }), reason);
    EXPECT_EQ(entry->DisplayName(), "Kept");
    // Add() creates the entry before the name is refused. The pool then holds "Kept" and a second,
    // unnamed entry, which the next line checks.
    EXPECT_EQ(ExceptionMessage([&] { s->Bitmaps()->Add()->SetDisplayName(c.Name); }), reason);
    EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Kept", ""}));
  }
}

TEST(MaterialPoolNames, ANameIsInThePoolOnce) {
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  TNorvaleBitmapPoolEntry* extra = s->Bitmaps()->Add();
  extra->SetDisplayName("Extra");
  TNorvaleBitmapPoolEntry* second = s->Bitmaps()->Add();
  EXPECT_EQ(ExceptionMessage([&] { second->SetDisplayName("Extra"); }),
            "bitmap pool entry name \"Extra\" is already in the pool");
  // A refused duplicate leaves the entry with the name it had before, here the empty one.
  EXPECT_EQ(second->DisplayName(), "");
  EXPECT_NO_THROW(extra->SetDisplayName("Extra")) << "its own name again";
  // The add is answered by the existing entry, not by an error, and the pool gains no second
  // "Extra".
  EXPECT_EQ(AddPlain(*s, "Extra"), extra) << "AddBitmap reuses the entry of that name";
  EXPECT_NO_THROW(second->SetDisplayName("extra")) << "names are case-sensitive, as GLSL is";
  // A freed name can be taken again.
  extra->SetDisplayName("Other");
  EXPECT_NO_THROW(second->SetDisplayName("Extra"));
  EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{"Other", "Extra"}));
}

TEST(MaterialPoolNames, NamesThatWorkTodayStillWork) {
  nvtest::TFakeDriver driver;
  // Look-alikes of refused names are chosen on purpose. "lights" differs from "Lights" only by
  // case, and "PoolTextures" and "LightsMap" only share a prefix with reserved names; all of them
  // must pass.
  for (const char* name : {"Texture0", "ShadowMapTexture3", "My_Texture", "_x", "3D", "lights", "LightsMap",
                           "PoolTextures", "Texture", "Extra"}) {
    SCOPED_TRACE(name);
    TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
    ASSERT_NO_THROW(AddPlain(*s, name));
    // Each name is also set through the collection on a second entry, so both ways of naming are
    // checked.
    ASSERT_NO_THROW(s->Bitmaps()->Add()->SetDisplayName(std::string(name) + "_2"));
    EXPECT_EQ(EntryNames(*s), (std::vector<std::string>{name, std::string(name) + "_2"}));
    const std::string fragment = s->DefaultMaterial()->FragmentShaderNode()->ToString();
    // Each entry becomes a fragment sampler named with a leading underscore, e.g. "My_Texture"
    // gives "uniform sampler2D _My_Texture;".
    EXPECT_NE(fragment.find("uniform sampler2D _" + std::string(name) + ";"), std::string::npos);
  }
}

TEST(MaterialPoolNames, EveryMemberOfTheUniformBlockIsRefused) {
  nvtest::TFakeDriver driver;
  auto fs = nvtest::MakeFragmentBuilder();
  auto* ubo = fs->Globals()->Uniforms()->FindNode<TNorvaleGLSLUBOShaderData>();
  ASSERT_NE(ubo, nullptr);
  // More than 20 members are required so that an empty or cut-short block cannot make the loop
  // below pass without checking anything.
  ASSERT_GT(ubo->Nodes().size(), 20u);
  for (const TNorvaleNodeEntity* node : ubo->Nodes()) {
    const std::string member = rtl::As<TNorvaleVariableNode>(const_cast<TNorvaleNodeEntity*>(node))->Definition().Name;
    // Every member of the uniform block begins with "_". Stripping it gives the pool name that
    // would produce a sampler with that same identifier.
    ASSERT_EQ(member.substr(0, 1), "_");
    const std::string name = member.substr(1);
    EXPECT_EQ(ExceptionMessage([&] { CheckBitmapEntryName(name); }),
              "bitmap pool entry name \"" + name + "\" is reserved by the material's shaders");
  }
}

TEST(MaterialPoolNames, ASetterWhoseSlotsDoNotFitLeavesEverythingAsItWas) {
  struct TCase {
    const char* Name;
    rtl::TClass Class;
    // The case names treat 7 user entries as a full pool for the PBR source and 16 for the default
    // source.
    int UserEntries;
    std::function<void(TNorvaleDefaultMaterialSource&)> Change;
  };
  const TCase cases[] = {
      {"PBR shadows on a full pool", TNorvalePBRMaterialSource::StaticClass(), 7,
       [](TNorvaleDefaultMaterialSource& S) { S.SetShadows(true); }},
      {"PBR shadows with variance on a full pool", TNorvalePBRMaterialSource::StaticClass(), 7,
       [](TNorvaleDefaultMaterialSource& S) {
         S.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping);
         S.SetShadows(true);
       }},
      {"shadows on a full pool", TNorvaleDefaultMaterialSource::StaticClass(), 16,
       [](TNorvaleDefaultMaterialSource& S) { S.SetShadows(true); }},
      {"reflections on a full pool", TNorvaleDefaultMaterialSource::StaticClass(), 16,
       [](TNorvaleDefaultMaterialSource& S) { S.SetReflections(true); }},
      {"refractions on a full pool", TNorvaleDefaultMaterialSource::StaticClass(), 16,
       [](TNorvaleDefaultMaterialSource& S) { S.SetRefractions(true); }},
      {"environment on a full pool", TNorvaleDefaultMaterialSource::StaticClass(), 16,
       [](TNorvaleDefaultMaterialSource& S) { S.SetEnvironment(true); }},
      {"texture 0 on a full pool", TNorvaleDefaultMaterialSource::StaticClass(), 16,
       [](TNorvaleDefaultMaterialSource& S) { S.SetUseTexture0(true); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The source is created from its class so that both source kinds run through one loop. The
    // static_cast relies on the PBR source deriving from the default one.
    TSource s(static_cast<TNorvaleDefaultMaterialSource*>(rtl::CreateComponent(c.Class, nullptr)));
    for (int i = 0; i < c.UserEntries; ++i) AddPlain(*s, "User" + std::to_string(i));
    const TState before(*s);
    EXPECT_EQ(ExceptionMessage([&] { c.Change(*s); }), Full);
    // The refused switch changes nothing in the snapshot: entries, the material's textures,
    // defines, shader text, switches and the update flag.
    EXPECT_TRUE(TState(*s) == before);
    EXPECT_EQ(EntryNames(*s), before.Entries);
    // Checked in every case, including those that switch reflections, refractions, environment or
    // texture 0, which must not leave shadows half on.
    EXPECT_FALSE(s->GetShadows());
    EXPECT_EQ(s->FindBitmapEntryByName("ShadowMapTexture0"), nullptr);
  }
  // Nothing is left half-set: with room, the same switch works.
  TSource s(rtl::Create<TNorvaleDefaultMaterialSource>(nullptr));
  // 16 user entries fill the default pool, so turning shadows on is refused.
  for (int i = 0; i < 16; ++i) AddPlain(*s, "User" + std::to_string(i));
  EXPECT_EQ(ExceptionMessage([&] { s->SetShadows(true); }), Full);
  // Freeing one slot is enough: 16 - 1 user entries + 1 shadow map gives the count of 16 checked
  // below. The earlier refusal left nothing that blocks the retry.
  s->RemoveBitmap("User0");
  s->SetShadows(true);
  EXPECT_TRUE(s->GetShadows());
  EXPECT_EQ(s->Bitmaps()->Count(), 16);
  EXPECT_NE(s->FindBitmapEntryByName("ShadowMapTexture0"), nullptr);
}
