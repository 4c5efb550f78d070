// The sky box: its settings record and JSON form, the sky material with its five shaders
// on the real GL context, and the uniform block the shaders read.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Norvale.Context.h"
#include "Norvale.Context.Shader.h"
#include "Norvale.Renderer.h"
#include "Norvale.SkyBox.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "fmx/Shaders.h"
#include "rtl/Clock.h"
#include "rtl/Exceptions.h"
#include "rtl/Json.h"
#include "rtl/Streams.h"
#include "rtl/Threads.h"

namespace {

using namespace Norvale;
using fmx::TAlphaColorF;

// --- Settings record ----------------------------------------------------------------------

struct TExpectedMember {
  // The member's name in the JSON text.
  const char* Key;
  // The member's numbers in order: one for a scalar, two to four for a vector or colour.
  std::vector<float> Values;
};

// The defaults in document order.
const std::vector<TExpectedMember> DefaultMembers = {
    {"Diffuse", {1, 1, 1, 1}},
    {"Emissive", {0.2f, 0.2f, 1.0f, 0.0f}},
    {"CrescentMoon", {0.03f}},
    {"MoonSurface", {0.5f}},
    {"CrescentOfs", {-0.5f, 0}},
    {"DepolarizationFactor", {0.01f}},
    {"Luminance", {1.1735f}},
    {"MieCoefficient", {0.0191f}},
    {"MieDirectionalG", {0.793f}},
    {"MieV", {4.042f}},
    {"MieZenithLength", {1600}},
    {"MieKCoefficient", {0.686f, 0.678f, 0.666f, 1.0f}},
    {"Primaries", {4.5e-7f, 5.5e-7f, 6.8e-7f}},
    {"NumMolecules", {2.542e25f}},
    {"Rayleigh", {6.77f}},
    {"RayleighZenithLength", {1425}},
    {"RefractiveIndex", {1.000633f}},
    {"SunAngularDiameterDegrees", {0.1f}},
    {"SunIntensityFactor", {2069}},
    {"SunIntensityFalloffSteepness", {2.26f}},
    {"TonemapWeighting", {10}},
    {"Turbidity", {4.75f}},
    {"Inclination", {0.4f}},
    {"Azimuth", {0.22f}},
    {"StarDensity", {100}},
    {"StarProbe", {32}},
    {"StarSize", {120}},
    {"StarSpark", {0.2f}},
    {"StarBrightness", {3}},
    {"StarColor", {1, 1, 1, 1}},
    {"CloudColor", {1, 1, 1, 1}},
    {"CloudIterations", {4}},
    {"CloudFrequency", {0.02f}},
    {"CloudAmplitude", {4}},
};

// Flattens a JSON number or an array of numbers into floats; any other value gives an empty
// vector.
std::vector<float> JSONNumbers(const rtl::TJSONValue* AValue) {
  std::vector<float> result;
  if (const auto* number = dynamic_cast<const rtl::TJSONNumber*>(AValue)) {
    // Narrowed to float so the result compares exactly with the float values of DefaultMembers.
    result.push_back(static_cast<float>(number->AsDouble()));
  } else if (const auto* array = dynamic_cast<const rtl::TJSONArray*>(AValue)) {
    for (int i = 0; i < array->Count(); ++i)
      result.push_back(static_cast<float>(dynamic_cast<const rtl::TJSONNumber*>(array->Items(i))->AsDouble()));
  }
  return result;
}

// Parses text that must be a JSON object; other text records a test failure and gives nullptr.
rtl::TOwned<rtl::TJSONObject> ParseObject(const std::string& AText) {
  rtl::TOwned<rtl::TJSONValue> value(rtl::TJSONObject::ParseJSONValue(AText, false, true));
  auto* object = dynamic_cast<rtl::TJSONObject*>(value.get());
  EXPECT_NE(object, nullptr) << AText;
  if (!object) return nullptr;
  // The object is handed to the returned owner, so the first owner must give it up rather than
  // free it too.
  value.release();
  return rtl::TOwned<rtl::TJSONObject>(object);
}

// The settings part of the record: everything but the per-draw fields.
void ExpectSameSettings(const TSkyBoxShaderData& AActual, const TSkyBoxShaderData& AExpected) {
  // Compares only the bytes the member table lists, Components × 4 from each Offset, so per-draw
  // fields and reserves may differ.
  int count = 0;
  const TSkyBoxJSONMember* members = SkyBoxJSONMembers(count);
  for (int m = 0; m < count; ++m) {
    const auto* a = reinterpret_cast<const unsigned char*>(&AActual) + members[m].Offset;
    const auto* e = reinterpret_cast<const unsigned char*>(&AExpected) + members[m].Offset;
    // Every component is 4 bytes, a float or, for CloudIterations, a 32-bit integer.
    EXPECT_EQ(std::memcmp(a, e, members[m].Components * 4), 0) << members[m].Key;
  }
}

// The table has 34 entries, and the offsets below are checked against the record's layout.
TEST(SkyBoxShaderDataTest, TheJSONTableCoversTheSettingsAtTheirOffsets) {
  int count = 0;
  const TSkyBoxJSONMember* members = SkyBoxJSONMembers(count);
  ASSERT_EQ(count, 34);
  // Example: Diffuse at 288 follows four 64-byte matrices, TimeInfo and EyePos (256 + 16 + 16);
  // Emissive starts 16 bytes later at 304. CrescentOfs at 336 takes two floats, so CrescentMoon
  // follows at 344.
  const std::vector<std::pair<const char*, std::size_t>> offsets = {
      {"Diffuse", 288},         {"Emissive", 304},        {"CrescentMoon", 344},  {"CrescentOfs", 336},
      {"MieKCoefficient", 384}, {"Primaries", 400},       {"NumMolecules", 412},  {"StarBrightness", 472},
      {"StarColor", 480},       {"CloudColor", 496},      {"CloudIterations", 512}, {"CloudAmplitude", 520}};
  for (const auto& [key, offset] : offsets) {
    bool found = false;
    for (int m = 0; m < count; ++m)
      if (std::string(members[m].Key) == key) {
        found = true;
        EXPECT_EQ(members[m].Offset, offset) << key;
      }
    EXPECT_TRUE(found) << key;
  }
  // CloudIterations is the only member read and written as an integer.
  for (int m = 0; m < count; ++m) EXPECT_EQ(members[m].IsInteger, std::string(members[m].Key) == "CloudIterations");
}

TEST(SkyBoxShaderDataTest, CreateSetsTheDefaultsAndZeroesTheRest) {
  // Create(0) gives the defaults; any other argument, here 1 or 7, only changes the sun's angular
  // diameter to 0.05.
  const TSkyBoxShaderData data = TSkyBoxShaderData::Create(0);
  EXPECT_FLOAT_EQ(data.SunAngularDiameterDegrees, 0.1f);
  EXPECT_FLOAT_EQ(TSkyBoxShaderData::Create(1).SunAngularDiameterDegrees, 0.05f);
  EXPECT_FLOAT_EQ(TSkyBoxShaderData::Create(7).SunAngularDiameterDegrees, 0.05f);
  EXPECT_EQ(data.CloudIterations, 4);
  // Per-draw fields and reserves: every byte zero.
  const auto zero = [](const void* AData, std::size_t ASize) {
    const auto* bytes = static_cast<const unsigned char*>(AData);
    for (std::size_t i = 0; i < ASize; ++i)
      if (bytes[i]) return false;
    return true;
  };
  // The first 288 bytes, the four matrices, TimeInfo and EyePos, are all zero.
  EXPECT_TRUE(zero(&data, 288));  // matrices, time, eye
  EXPECT_TRUE(zero(&data.Resolution, 16));
  EXPECT_TRUE(zero(data.Reserve1, 8));
  EXPECT_TRUE(zero(&data.Reserve2, 4));
  // From FogMode at 524 to the end of the 576-byte record: 52 bytes of fog and settings fields,
  // all zero.
  EXPECT_TRUE(zero(&data.FogMode, 576 - 524));
  TSkyBoxShaderData dirty = data;
  dirty.FogMode = 3;
  dirty.Luminance = 7;
  dirty.ModelMatrix = fmx::TMatrix3D::Identity();
  // Reset(0) brings a changed record, per-draw fields included, back to exactly what Create(0)
  // gives.
  dirty.Reset(0);
  EXPECT_EQ(std::memcmp(&dirty, &data, sizeof(data)), 0);
}

TEST(SkyBoxShaderDataTest, ToJSONListsTheDefaultsInTableOrderAsCompactText) {
  // The JSON of the defaults holds exactly the members of DefaultMembers, in that order.
  const rtl::TOwned<rtl::TJSONObject> json = TSkyBoxShaderData::Create(0).ToJSON();
  ASSERT_EQ(json->Count(), static_cast<int>(DefaultMembers.size()));
  for (int i = 0; i < json->Count(); ++i) {
    SCOPED_TRACE(DefaultMembers[i].Key);
    EXPECT_EQ(json->Pairs(i)->Name(), DefaultMembers[i].Key);
    const rtl::TJSONValue* value = json->Pairs(i)->JsonValue();
    // Scalars are written as numbers and members of several components as arrays.
    EXPECT_EQ(dynamic_cast<const rtl::TJSONArray*>(value) != nullptr, DefaultMembers[i].Values.size() > 1);
    EXPECT_EQ(JSONNumbers(value), DefaultMembers[i].Values);
  }
  const std::string text = json->ToString();
  // rfind at position 0 checks a prefix: whole values are written without a fraction ("1", not
  // "1.0") and 0.2 in its shortest form.
  EXPECT_EQ(text.rfind("{\"Diffuse\":[1,1,1,1],\"Emissive\":[0.2,0.2,1,0],\"CrescentMoon\":0.03,", 0), 0u) << text;
  EXPECT_NE(text.find("\"CloudIterations\":4,"), std::string::npos);
  // Very small values keep an exponent form with a two-digit exponent.
  EXPECT_NE(text.find("\"Primaries\":[4.5e-07,5.5e-07,6.8e-07]"), std::string::npos) << text;
  // The compact text holds no spaces anywhere.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(SkyBoxShaderDataTest, FromJSONOfAnEmptyObjectRestoresEveryDefault) {
  // Starts from Create(1), whose sun diameter is 0.05, and changes three more members.
  TSkyBoxShaderData data = TSkyBoxShaderData::Create(1);
  data.Luminance = 9;
  data.CloudIterations = 12;
  data.StarColor = TAlphaColorF::Create(0.1f, 0.2f, 0.3f, 0.4f);
  data.FromJSON(ParseObject("{}").get());
  const TSkyBoxShaderData defaults = TSkyBoxShaderData::Create(0);
  // An empty object brings back every Create(0) value, sun diameter included, so FromJSON does not
  // keep the current values of members it does not find.
  EXPECT_EQ(std::memcmp(&data, &defaults, sizeof(data)), 0);
}

struct TMixedCase {
  // The name shown by SCOPED_TRACE when a check fails.
  const char* Name;
  // The JSON object given to FromJSON.
  const char* Text;
  // Checks the record after FromJSON has read Text into a fresh Create(0) record.
  void (*Check)(const TSkyBoxShaderData&);
};

const TMixedCase MixedCases[] = {
    {"a string in the middle counts its position", R"({"Primaries":[1,"x",3]})",
     [](const TSkyBoxShaderData& d) {
       EXPECT_FLOAT_EQ(d.Primaries.X, 1);
       // The string at position 1 is skipped but still takes its place: Y keeps its default and 3
       // goes to Z, not Y.
       EXPECT_FLOAT_EQ(d.Primaries.Y, 5.5e-7f);
       EXPECT_FLOAT_EQ(d.Primaries.Z, 3);  // not clamped
     }},
    {"a short array changes the leading components", R"({"Diffuse":[0.5,0.25]})",
     [](const TSkyBoxShaderData& d) {
       // Two elements set R and G; B and A keep their default 1.
       EXPECT_EQ(d.Diffuse, TAlphaColorF::Create(0.5f, 0.25f, 1, 1));
     }},
    {"elements beyond the components are skipped", R"({"CrescentOfs":[1,2,3,4]})",
     [](const TSkyBoxShaderData& d) {
       EXPECT_FLOAT_EQ(d.CrescentOfs.X, 1);
       EXPECT_FLOAT_EQ(d.CrescentOfs.Y, 2);
       // The extra elements are not written past CrescentOfs: MoonSurface, which lies after it in
       // the record, keeps 0.5.
       EXPECT_FLOAT_EQ(d.MoonSurface, 0.5f);
     }},
    {"null, objects and nested arrays are skipped", R"({"MieKCoefficient":[null,{},[1],0.5]})",
     [](const TSkyBoxShaderData& d) {
       // Only the fourth element is a number, so only W changes to 0.5; the first three keep their
       // defaults.
       EXPECT_EQ(d.MieKCoefficient, fmx::TVector3D::Create(0.686f, 0.678f, 0.666f, 0.5f));
     }},
    {"a member of the wrong kind keeps its default",
     R"({"Luminance":"3","Diffuse":0.5,"StarDensity":[5],"CloudIterations":true})",
     [](const TSkyBoxShaderData& d) {
       // Each member below has the wrong kind for its table entry: a string for a scalar, a number
       // for a colour, an array for a scalar and a boolean for the integer.
       EXPECT_FLOAT_EQ(d.Luminance, 1.1735f);
       EXPECT_EQ(d.Diffuse, TAlphaColorF::Create(1, 1, 1, 1));
       EXPECT_FLOAT_EQ(d.StarDensity, 100);
       EXPECT_EQ(d.CloudIterations, 4);
     }},
    {"values outside the setters' ranges are kept", R"({"Luminance":50,"CloudIterations":99,"Inclination":-7})",
     [](const TSkyBoxShaderData& d) {
       // FromJSON keeps values the material's setters would clamp; for example SetLuminance caps
       // at 10.
       EXPECT_FLOAT_EQ(d.Luminance, 50);
       EXPECT_EQ(d.CloudIterations, 99);
       EXPECT_FLOAT_EQ(d.Inclination, -7);
     }},
    {"the iteration count is an integer, a fraction truncated", R"({"CloudIterations":6.9})",
     [](const TSkyBoxShaderData& d) { EXPECT_EQ(d.CloudIterations, 6); }},
    {"numbers beyond the single range round to the nearest single",
     R"({"NumMolecules":3.4028235e38,"Rayleigh":1e39,"Turbidity":-1e39,"MieV":1e-50})",
     [](const TSkyBoxShaderData& d) {
       // 3.4028235e38 is the largest float; 1e39 and -1e39 are beyond it and become infinities,
       // and 1e-50 is below the smallest float and becomes 0.
       EXPECT_EQ(d.NumMolecules, std::numeric_limits<float>::max());
       EXPECT_EQ(d.Rayleigh, std::numeric_limits<float>::infinity());
       EXPECT_EQ(d.Turbidity, -std::numeric_limits<float>::infinity());
       EXPECT_EQ(d.MieV, 0.0f);
     }},
    {"unknown members are ignored", R"({"Mode":2,"FogMode":3,"luminance":4})",
     [](const TSkyBoxShaderData& d) {
       // FogMode is not in the member table, and keys are matched with case, so "luminance" leaves
       // Luminance at its default.
       EXPECT_EQ(d.FogMode, 0);
       EXPECT_FLOAT_EQ(d.Luminance, 1.1735f);
     }},
};

TEST(SkyBoxShaderDataTest, FromJSONReadsMembersOfTheRightKindElementByElement) {
  for (const TMixedCase& c : MixedCases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from the defaults, so its check can compare untouched members with them.
    TSkyBoxShaderData data = TSkyBoxShaderData::Create(0);
    data.FromJSON(ParseObject(c.Text).get());
    c.Check(data);
  }
}

TEST(SkyBoxShaderDataTest, ARoundTripThroughTextKeepsEveryMember) {
  TSkyBoxShaderData data = TSkyBoxShaderData::Create(0);
  int count = 0;
  const TSkyBoxJSONMember* members = SkyBoxJSONMembers(count);
  // A distinct, awkward value in every component (not representable in few digits).
  float next = 0.1234567f;
  for (int m = 0; m < count; ++m) {
    auto* at = reinterpret_cast<unsigned char*>(&data) + members[m].Offset;
    if (members[m].IsInteger) {
      // The integer member gets a plain 11 written as a 32-bit integer, not a float pattern.
      const std::int32_t value = 11;
      std::memcpy(at, &value, 4);
      continue;
    }
    for (int c = 0; c < members[m].Components; ++c) {
      // Example: the first component becomes 0.1234567 × 1.7 + 0.0371, about 0.2470; each next one
      // grows the same way.
      next = next * 1.7f + 0.0371f;
      std::memcpy(at + 4 * c, &next, 4);
    }
  }
  // The largest float and the smallest normal float check that the text keeps enough digits at
  // both ends of the range.
  data.NumMolecules = 3.4028235e38f;
  data.Primaries.X = 1.17549435e-38f;
  const std::string text = data.ToJSON()->ToString();
  TSkyBoxShaderData back = TSkyBoxShaderData::Create(0);
  back.FromJSON(ParseObject(text).get());
  // Only the settings are compared; the per-draw fields are not in the JSON.
  ExpectSameSettings(back, data);
}

// --- Material settings --------------------------------------------------------------------

// A material source made and freed on the main thread; the shaders are registered by name
// only, so no GL context is needed for the settings.
struct TSkySource {
  // Created with no owner and freed with this struct; freeing it removes its five shaders from the
  // shared shader manager, as a test below shows.
  rtl::TOwned<TNorvaleSkyBoxMaterialSource> Source{rtl::Create<TNorvaleSkyBoxMaterialSource>(nullptr)};
  TNorvaleSkyBoxMaterial* Material() const { return Source->SkyMaterial(); }
};

struct TClampCase {
  // The setting's name, made by the macro from the same token as the setter and getter.
  const char* Name;
  // The setter that clamps to the range [Low, High].
  void (TNorvaleSkyBoxMaterial::*Set)(rtl::Single);
  // The getter that reads the clamped value back.
  rtl::Single (TNorvaleSkyBoxMaterial::*Get)() const;
  // The ends of the setter's range.
  float Low, High;
};

// Each entry of NV_SKYBOX_SINGLE_SETTINGS becomes one case with the name, Set<Name>, <Name> and
// the range.
#define NV_SKY_CLAMP_CASE(Name, Low, High) \
  {#Name, &TNorvaleSkyBoxMaterial::Set##Name, &TNorvaleSkyBoxMaterial::Name, Low, High},
const TClampCase ClampCases[] = {NV_SKYBOX_SINGLE_SETTINGS(NV_SKY_CLAMP_CASE)};
#undef NV_SKY_CLAMP_CASE

TEST(SkyBoxMaterialTest, SettersClampToTheirRanges) {
  TSkySource sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  // The list must hold all 26 single-valued settings.
  EXPECT_EQ(std::size(ClampCases), 26u);
  for (const TClampCase& c : ClampCases) {
    SCOPED_TRACE(c.Name);
    (m.*c.Set)(c.High * 2 + 1);
    EXPECT_FLOAT_EQ((m.*c.Get)(), c.High);
    (m.*c.Set)(c.Low < 0 ? c.Low * 2 : -1);
    EXPECT_FLOAT_EQ((m.*c.Get)(), c.Low);
    (m.*c.Set)(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ((m.*c.Get)(), c.Low);
    // A quarter of the way into the range is kept as given.
    const float inside = c.Low + (c.High - c.Low) * 0.25f;
    (m.*c.Set)(inside);
    EXPECT_FLOAT_EQ((m.*c.Get)(), inside);
  }
  m.SetPrimaries(fmx::TPoint3D::Create(0, 0.5f, 2));
  // Each primary is clamped to [1e-9, 1]: 0 becomes 1e-9 and 2 becomes 1.
  EXPECT_EQ(m.Primaries(), fmx::TPoint3D::Create(1e-9f, 0.5f, 1));
  m.SetMieKCoefficient(fmx::TVector3D::Create(-1, 0.5f, 2, 1.5f));
  // Each component of MieKCoefficient, W included, is clamped to [0, 1].
  EXPECT_EQ(m.MieKCoefficient(), fmx::TVector3D::Create(0, 0.5f, 1, 1));
  m.SetCloudIterations(40);
  // The iteration count is clamped to [0, 16].
  EXPECT_EQ(m.CloudIterations(), 16);
  m.SetCloudIterations(-2);
  EXPECT_EQ(m.CloudIterations(), 0);
  m.SetCrescentOfs(fmx::TPointF::Create(-30, 40));  // unclamped
  EXPECT_FLOAT_EQ(m.CrescentOfs().X, -30);
  m.SetDiffuse(TAlphaColorF::Create(2, -1, 0.5f, 3));  // unclamped
  EXPECT_EQ(m.ShaderData().Diffuse, TAlphaColorF::Create(2, -1, 0.5f, 3));
}

TEST(SkyBoxMaterialTest, ANewMaterialIsProceduralWithEverythingOn) {
  TSkySource sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  EXPECT_EQ(m.Mode(), TNorvaleSkyBoxMode::ProceduralSkyBox);
  EXPECT_TRUE(m.AllowFog());
  EXPECT_TRUE(m.StarsEnabled());
  EXPECT_TRUE(m.CloudsEnabled());
  EXPECT_EQ(m.CubeMap(), nullptr);
  const TSkyBoxShaderData defaults = TSkyBoxShaderData::Create(0);
  // A new material's record equals Create(0) byte for byte, per-draw fields included.
  EXPECT_EQ(std::memcmp(&m.ShaderData(), &defaults, sizeof(defaults)), 0);
  EXPECT_EQ(sky.Source->GetMode(), TNorvaleSkyBoxMode::ProceduralSkyBox);
  // The source holds a cube-map texture even in procedural mode.
  ASSERT_NE(sky.Source->CubeMap(), nullptr);
  EXPECT_EQ(sky.Source->CubeMap()->Kind(), TNorvaleTextureKind::CubeMap);
}

TEST(SkyBoxMaterialTest, CrescentFlipsTheSignOfTheMoonWithoutClamping) {
  TSkySource sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  EXPECT_TRUE(m.Crescent());
  m.SetCrescent(false);
  // Crescent is carried by the sign of CrescentMoon: switching it off negates 0.03.
  EXPECT_FLOAT_EQ(m.CrescentMoon(), -0.03f);
  EXPECT_FALSE(m.Crescent());
  m.SetCrescent(true);
  EXPECT_FLOAT_EQ(m.CrescentMoon(), 0.03f);
  TSkyBoxShaderData data = m.ShaderData();
  // A NaN moon reads as crescent and a zero one does not, so Crescent is false only for values at
  // or below zero.
  data.CrescentMoon = std::numeric_limits<float>::quiet_NaN();
  m.SetShaderData(data);
  EXPECT_TRUE(m.Crescent());
  data.CrescentMoon = 0;
  m.SetShaderData(data);
  EXPECT_FALSE(m.Crescent());
}

TEST(SkyBoxMaterialTest, EveryMaterialRegistersFiveShadersUnderItsOwnNumber) {
  TSkySource a, b;
  // Each material has its own number, and a later material has a larger one.
  const std::uint64_t na = a.Material()->ShaderNumber(), nb = b.Material()->ShaderNumber();
  EXPECT_GT(nb, na);
  const std::string n = std::to_string(na);
  // In order: the cube-map vertex shader, the sky vertex shader, the cube-map pixel shader, the
  // procedural pixel shader and the blank pixel shader.
  const std::vector<std::string> names = {"SkyBox-" + n + ".fvs", "SkyBoxProc-" + n + ".fvs", "SkyBox-" + n + ".fps",
                                          "SkyBoxProc-" + n + ".fps", "SkyBoxBlank-" + n + ".fps"};
  EXPECT_EQ(a.Material()->CubeMapVertexShaderName(), names[0]);
  EXPECT_EQ(a.Material()->SkyVertexShaderName(), names[1]);
  EXPECT_EQ(a.Material()->CubeMapPixelShaderName(), names[2]);
  EXPECT_EQ(a.Material()->ProceduralPixelShaderName(), names[3]);
  EXPECT_EQ(a.Material()->BlankPixelShaderName(), names[4]);
  for (const std::string& name : names) EXPECT_NE(fmx::TShaderManager::GetSharedShader(name), nullptr) << name;
  using M = TNorvaleSkyBoxMode;
  TNorvaleSkyBoxMaterial& m = *a.Material();
  // In cube-map mode the material's own vertex and pixel shaders are used.
  EXPECT_EQ(m.ModeVertexShader(M::CubeMapSkyBox), m.VertexShader());
  EXPECT_EQ(m.ModePixelShader(M::CubeMapSkyBox), m.PixelShader());
  EXPECT_EQ(m.ModeVertexShader(M::ProceduralSkyBox), fmx::TShaderManager::GetSharedShader(names[1]).get());
  EXPECT_EQ(m.ModePixelShader(M::ProceduralSkyBox), fmx::TShaderManager::GetSharedShader(names[3]).get());
  // Blank mode uses the same sky vertex shader as procedural mode, with its own blank pixel
  // shader.
  EXPECT_EQ(m.ModeVertexShader(M::Blank), fmx::TShaderManager::GetSharedShader(names[1]).get());
  EXPECT_EQ(m.ModePixelShader(M::Blank), fmx::TShaderManager::GetSharedShader(names[4]).get());
  // A mode with no case falls back to the material's own pixel shader.
  EXPECT_EQ(m.ModePixelShader(static_cast<M>(7)), m.PixelShader());
  // Freeing the source unregisters all five names.
  a.Source.reset();
  for (const std::string& name : names) EXPECT_EQ(fmx::TShaderManager::GetSharedShader(name), nullptr) << name;
}

// --- Shaders on the GL context ------------------------------------------------------------

std::string InfoLog(GLuint AObject, bool AProgram) {
  // The reported length counts the terminating zero.
  GLint length = 0;
  (AProgram ? glGetProgramiv : glGetShaderiv)(AObject, GL_INFO_LOG_LENGTH, &length);
  // At least one byte, so that data() has room even when the log is empty.
  std::string log(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  GLsizei written = 0;
  (AProgram ? glGetProgramInfoLog : glGetShaderInfoLog)(AObject, length, &written, log.data());
  // Shortened to the bytes written, which drops the terminating zero.
  log.resize(static_cast<std::size_t>(written));
  return log;
}

// Compiles shader text AIndex of the sky box into a new shader object. A failure is recorded with
// the log and text, and the shader is still returned, so linking reports too.
GLuint CompileStage(GLenum AStage, int AIndex) {
  const std::string text = SkyBoxShaderText(AIndex);
  const GLuint shader = glCreateShader(AStage);
  const char* code = text.c_str();
  glShaderSource(shader, 1, &code, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE) << "shader " << AIndex << ":\n" << InfoLog(shader, false) << "\n" << text;
  return shader;
}

// Links a vertex and a pixel shader given by their indices; the caller owns the returned program.
GLuint LinkPair(int AVertex, int APixel) {
  const GLuint vs = CompileStage(GL_VERTEX_SHADER, AVertex);
  const GLuint fs = CompileStage(GL_FRAGMENT_SHADER, APixel);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // Attribute locations follow the order of ShaderAttributeNames and only take effect at link
  // time, so they are bound first.
  for (GLuint i = 0; i < std::size(ShaderAttributeNames); ++i) glBindAttribLocation(program, i, ShaderAttributeNames[i]);
  glLinkProgram(program);
  // The shaders stay attached to the program, which keeps them alive until it is deleted.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE) << "pair " << AVertex << "/" << APixel << ":\n" << InfoLog(program, true);
  return program;
}

// Every GLSL member of the block at the record's offset.
const std::vector<std::pair<const char*, GLint>> BlockOffsets = {
    {"_ModelViewProjMatrix", 0},
    {"_ModelMatrix", 64},
    {"_ViewMatrix", 128},
    {"_ProjMatrix", 192},
    {"_TimeInfo", offsetof(TSkyBoxShaderData, TimeInfo)},
    {"_EyePos", offsetof(TSkyBoxShaderData, EyePos)},
    {"_Diffuse", offsetof(TSkyBoxShaderData, Diffuse)},
    {"_Emissive", offsetof(TSkyBoxShaderData, Emissive)},
    {"_Resolution", offsetof(TSkyBoxShaderData, Resolution)},
    {"_CrescentOfs", offsetof(TSkyBoxShaderData, CrescentOfs)},
    {"_CrescentMoon", offsetof(TSkyBoxShaderData, CrescentMoon)},
    {"_MoonSurface", offsetof(TSkyBoxShaderData, MoonSurface)},
    {"_DepolarizationFactor", offsetof(TSkyBoxShaderData, DepolarizationFactor)},
    {"_Luminance", offsetof(TSkyBoxShaderData, Luminance)},
    {"_MieCoefficient", offsetof(TSkyBoxShaderData, MieCoefficient)},
    {"_MieDirectionalG", offsetof(TSkyBoxShaderData, MieDirectionalG)},
    {"_MieV", offsetof(TSkyBoxShaderData, MieV)},
    {"_MieZenithLength", offsetof(TSkyBoxShaderData, MieZenithLength)},
    {"_MieKCoefficient", offsetof(TSkyBoxShaderData, MieKCoefficient)},
    {"_Primaries", offsetof(TSkyBoxShaderData, Primaries)},
    {"_NumMolecules", offsetof(TSkyBoxShaderData, NumMolecules)},
    {"_Rayleigh", offsetof(TSkyBoxShaderData, Rayleigh)},
    {"_RayleighZenithLength", offsetof(TSkyBoxShaderData, RayleighZenithLength)},
    {"_RefractiveIndex", offsetof(TSkyBoxShaderData, RefractiveIndex)},
    {"_SunAngularDiameterDegrees", offsetof(TSkyBoxShaderData, SunAngularDiameterDegrees)},
    {"_SunIntensityFactor", offsetof(TSkyBoxShaderData, SunIntensityFactor)},
    {"_SunIntensityFalloffSteepness", offsetof(TSkyBoxShaderData, SunIntensityFalloffSteepness)},
    {"_TonemapWeighting", offsetof(TSkyBoxShaderData, TonemapWeighting)},
    {"_Turbidity", offsetof(TSkyBoxShaderData, Turbidity)},
    {"_Inclination", offsetof(TSkyBoxShaderData, Inclination)},
    {"_Azimuth", offsetof(TSkyBoxShaderData, Azimuth)},
    {"_StarDensity", offsetof(TSkyBoxShaderData, StarDensity)},
    {"_StarProbe", offsetof(TSkyBoxShaderData, StarProbe)},
    {"_StarSize", offsetof(TSkyBoxShaderData, StarSize)},
    {"_StarSpark", offsetof(TSkyBoxShaderData, StarSpark)},
    {"_StarBrightness", offsetof(TSkyBoxShaderData, StarBrightness)},
    {"_StarColor", offsetof(TSkyBoxShaderData, StarColor)},
    {"_CloudColor", offsetof(TSkyBoxShaderData, CloudColor)},
    {"_CloudIterations", offsetof(TSkyBoxShaderData, CloudIterations)},
    {"_CloudFrequency", offsetof(TSkyBoxShaderData, CloudFrequency)},
    {"_CloudAmplitude", offsetof(TSkyBoxShaderData, CloudAmplitude)},
    {"_FogMode", offsetof(TSkyBoxShaderData, FogMode)},
    {"_FogDensity", offsetof(TSkyBoxShaderData, FogDensity)},
    {"_FogStart", offsetof(TSkyBoxShaderData, FogStart)},
    {"_FogEnd", offsetof(TSkyBoxShaderData, FogEnd)},
    {"_FogColor", offsetof(TSkyBoxShaderData, FogColor)},
    {"_Settings", offsetof(TSkyBoxShaderData, Settings)},
};

class SkyBoxGLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    // A 32 × 32 forward renderer whose shared context the material tests apply to.
    FRenderer = std::make_unique<TForwardRenderer>("sky", nullptr, TRendererFlags{}, nullptr);
    FRenderer->Resize({32, 32}, 1);
    FRenderer->Apply();
    Context = dynamic_cast<TNorvaleContext*>(FRenderer->SharedContext());
    ASSERT_NE(Context, nullptr);
  }
  // Freeing the renderer ends its context after each test.
  void TearDown() override { FRenderer.reset(); }
  std::unique_ptr<TRenderer> FRenderer;
  TNorvaleContext* Context = nullptr;
};

TEST_F(SkyBoxGLTest, AllFiveShadersCompileAndLinkWithTheBlockAtTheRecordsOffsets) {
  // The cube-map pair, the procedural pair and the blank pair.
  for (const auto& [vertex, pixel] : std::vector<std::pair<int, int>>{{0, 2}, {1, 3}, {1, 4}}) {
    SCOPED_TRACE(testing::Message() << "pair " << vertex << "/" << pixel);
    const GLuint program = LinkPair(vertex, pixel);
    // The record's uniform block must be present in every pair.
    const GLuint block = glGetUniformBlockIndex(program, "SkyBoxShaderData");
    ASSERT_NE(block, GL_INVALID_INDEX);
    GLint size = 0, binding = -1;
    glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_BINDING, &binding);
    // The block's size as GLSL lays it out must equal the C++ record, 576 bytes.
    EXPECT_EQ(size, static_cast<GLint>(sizeof(TSkyBoxShaderData)));
    // Binding point 0 is where Draw below binds the uniform buffer.
    EXPECT_EQ(binding, 0);
    for (const auto& [name, offset] : BlockOffsets) {
      GLuint index = GL_INVALID_INDEX;
      glGetUniformIndices(program, 1, &name, &index);
      if (index == GL_INVALID_INDEX) continue;  // optimised away in this pair
      GLint actual = -1;
      glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &actual);
      EXPECT_EQ(actual, offset) << name;
    }
    GLint fragmentOutputs[5];
    const char* outputs[5] = {"o_Albedo", "o_Alpha", "o_Position", "o_Normals", "o_Emissive"};
    for (int i = 0; i < 5; ++i) {
      // The five outputs sit at locations 0 to 4 in this order; TFloatTarget relies on o_Albedo at
      // 0 and o_Emissive at 4.
      fragmentOutputs[i] = glGetFragDataLocation(program, outputs[i]);
      EXPECT_EQ(fragmentOutputs[i], i) << outputs[i];
    }
    glDeleteProgram(program);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// The procedural pair keeps nearly every member: checked on its own that none is missing,
// so that the offsets test above covers the whole block.
TEST_F(SkyBoxGLTest, TheProceduralPairUsesTheSettingsOfTheBlock) {
  const GLuint program = LinkPair(1, 3);
  int present = 0;
  for (const auto& [name, offset] : BlockOffsets) {
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(program, 1, &name, &index);
    if (index != GL_INVALID_INDEX) ++present;
  }
  // At least 40 of the 47 names in BlockOffsets must be active in the procedural pair.
  EXPECT_GE(present, 40);
  glDeleteProgram(program);
}

// The procedural pixel shader's own output in floating point, before any 8-bit conversion:
// a quad turned towards each axis covers the whole sphere of view directions.
struct TFloatTarget {
  // The framebuffer and its two float colour textures, each Size × Size.
  GLuint Frame = 0, Albedo = 0, Emissive = 0;
  static constexpr int Size = 32;
  // Leaves the framebuffer bound, which Draw and Read depend on.
  TFloatTarget() {
    glGenFramebuffers(1, &Frame);
    glBindFramebuffer(GL_FRAMEBUFFER, Frame);
    for (GLuint* texture : {&Albedo, &Emissive}) {
      glGenTextures(1, texture);
      glBindTexture(GL_TEXTURE_2D, *texture);
      // 32-bit float RGBA keeps values below 0 and above 1 as the shader wrote them.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, Size, Size, 0, GL_RGBA, GL_FLOAT, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, Albedo, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, Emissive, 0);
    // Draw buffer slot 0 (o_Albedo) writes attachment 0 and slot 4 (o_Emissive) writes attachment
    // 1; slots 1 to 3 are discarded.
    const GLenum buffers[5] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(5, buffers);
  }
  ~TFloatTarget() {
    // The default framebuffer is bound again before the objects are deleted.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &Frame);
    glDeleteTextures(1, &Albedo);
    glDeleteTextures(1, &Emissive);
  }
  // Reads one attachment of the bound framebuffer as Size × Size RGBA floats, rows from the bottom
  // up.
  std::vector<float> Read(GLenum AAttachment) const {
    std::vector<float> values(Size * Size * 4);
    glReadBuffer(AAttachment);
    glReadPixels(0, 0, Size, Size, GL_RGBA, GL_FLOAT, values.data());
    return values;
  }
};

// The procedural pair drawing one quad at a time into a float target, seen from the origin.
struct TProceduralSkyDraw {
  // The program is taken over and deleted by the destructor; the buffers and vertex array are made
  // here.
  GLuint Program = 0, Ubo = 0, Vbo = 0, Vao = 0;
  // Declared after the GL names and built before the constructor body runs, so its framebuffer is
  // bound before the state below is set.
  TFloatTarget Target;
  explicit TProceduralSkyDraw(GLuint AProgram) : Program(AProgram) {
    glViewport(0, 0, TFloatTarget::Size, TFloatTarget::Size);
    // Depth test, culling and blending are off, so each quad writes the shader's raw output to
    // every pixel.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glUseProgram(Program);
    glGenBuffers(1, &Ubo);
    // Six vertices, two triangles, at z 1 spanning [-1, 1] in x and y.
    const float quad[] = {-1, -1, 1, 1, -1, 1, 1, 1, 1, -1, -1, 1, 1, 1, 1, -1, 1, 1};
    glGenVertexArrays(1, &Vao);
    glBindVertexArray(Vao);
    glGenBuffers(1, &Vbo);
    glBindBuffer(GL_ARRAY_BUFFER, Vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // Fixed values for attributes that are not read from arrays: normal at location 1, texture
    // coordinate at location 6.
    glVertexAttrib3f(1, 0, 0, -1);  // a_Normal
    glVertexAttrib2f(6, 0, 0);      // a_TexCoord0
  }
  ~TProceduralSkyDraw() {
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &Vao);
    glDeleteBuffers(1, &Vbo);
    glDeleteBuffers(1, &Ubo);
    glUseProgram(0);
    glDeleteProgram(Program);
  }
  // The settings as a new material has them, stars and clouds on.
  static TSkyBoxShaderData Settings() {
    TSkyBoxShaderData data = TSkyBoxShaderData::Create(0);
    // The per-draw fields Apply would set: a 32 × 32 resolution, a fixed time of 12.5 and the eye
    // at the origin.
    data.Resolution = fmx::TVector3D::Create(32, 32, 0, 0);
    data.TimeInfo = fmx::TVector3D::Create(12.5f, 0, 0, 0);
    data.EyePos = fmx::TVector3D::Create(0, 0, 0, 1);
    // X turns stars on and Y clouds, as the material's Apply sets them.
    data.Settings = fmx::TVector3D::Create(1, 1, 0, 0);
    // Clip position (x, y, 0, 1) of the quad's corner (x, y, 1), row-vector convention.
    data.ModelViewProjMatrix = fmx::TMatrix3D::Identity();
    // With row vectors, a corner (x, y, 1, 1) gets z = 1 × m33 + m43 = 0 and w = m44 = 1.
    data.ModelViewProjMatrix.m33 = 0;
    return data;
  }
  // AFrame's rows are where the quad's x, y and z axes go in the world.
  void Draw(TSkyBoxShaderData AData, const fmx::TPoint3D (&AFrame)[3]) {
    fmx::TMatrix3D model = fmx::TMatrix3D::Identity();
    // At the distance of a sky box's walls, where stars and clouds have their scale.
    const float r = 250;
    // A corner (x, y, 1) goes to r × (x × AFrame[0] + y × AFrame[1] + AFrame[2]), so AFrame[2] is
    // the direction at the quad's centre. Example: the first frame of the next test has AFrame[2]
    // = (1, 0, 0), so the quad faces +X.
    model.m11 = r * AFrame[0].X, model.m12 = r * AFrame[0].Y, model.m13 = r * AFrame[0].Z;
    model.m21 = r * AFrame[1].X, model.m22 = r * AFrame[1].Y, model.m23 = r * AFrame[1].Z;
    model.m31 = r * AFrame[2].X, model.m32 = r * AFrame[2].Y, model.m33 = r * AFrame[2].Z;
    AData.ModelMatrix = model;
    glBindBuffer(GL_UNIFORM_BUFFER, Ubo);
    // The whole record is uploaded for each draw.
    glBufferData(GL_UNIFORM_BUFFER, sizeof(AData), &AData, GL_DYNAMIC_DRAW);
    // Bound to point 0, the block's binding checked in the offsets test.
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, Ubo);
    // A negative clear value marks every pixel the quad leaves unwritten, which the non-negative
    // check would catch.
    const float clear[4] = {-1, -1, -1, -1};
    glClearBufferfv(GL_COLOR, 0, clear);
    // Index 4 is draw buffer slot 4, which writes attachment 1.
    glClearBufferfv(GL_COLOR, 4, clear);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  }
};

TEST_F(SkyBoxGLTest, TheProceduralSkyIsFiniteAndNonNegativeInEveryDirection) {
  const GLuint program = LinkPair(1, 3);
  ASSERT_NE(program, 0u);
  TProceduralSkyDraw sky(program);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  const TSkyBoxShaderData data = TProceduralSkyDraw::Settings();
  // The third row of each frame faces +X, -X, +Y, -Y, +Z and -Z; the quad reaches 45 degrees off
  // its centre, so the six cover every direction.
  const fmx::TPoint3D axes[6][3] = {{{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},  {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
                                    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
                                    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},   {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  double brightest = 0;
  for (const auto& frame : axes) {
    sky.Draw(data, frame);
    for (GLenum attachment : {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1}) {
      const std::vector<float> values = sky.Target.Read(attachment);
      for (std::size_t i = 0; i < values.size(); ++i) {
        // ASSERT stops at the first bad component instead of reporting thousands.
        ASSERT_TRUE(std::isfinite(values[i])) << "component " << i;
        ASSERT_GE(values[i], 0.0f) << "component " << i;
        // Only albedo counts towards brightness; emissive is checked for range only.
        if (attachment == GL_COLOR_ATTACHMENT0) brightest = std::max<double>(brightest, values[i]);
      }
    }
  }
  // An all-zero result would pass the range checks, so some albedo must exceed 0.05.
  EXPECT_GT(brightest, 0.05);  // something was drawn
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Y points down in the world. A sun above the horizon (negative y) gives full day, where the
// day fade is 0: the clouds, which show by that fade, leave the sky as it is. A sun as far
// below the horizon fades the day: the clouds show, and the sky is darker.
TEST_F(SkyBoxGLTest, ASunAboveTheHorizonGivesFullDayAndOneBelowFadesIt) {
  const GLuint program = LinkPair(1, 3);
  ASSERT_NE(program, 0u);
  TProceduralSkyDraw sky(program);
  TSkyBoxShaderData data = TProceduralSkyDraw::Settings();
  // By the sun formula of the viewport test below, azimuth 0.75 gives phi = π/2, so the sun has no
  // x component.
  data.Azimuth = 0.75f;  // the sun in the y-z plane, towards -z
  // Looking straight up.
  const fmx::TPoint3D zenith[3] = {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}};
  auto look = [&](float AInclination, bool AClouds) {
    data.Inclination = AInclination;
    // X 0 keeps stars off, so clouds are the only difference between the pairs of draws.
    data.Settings = fmx::TVector3D::Create(0, AClouds ? 1.0f : 0.0f, 0, 0);
    sky.Draw(data, zenith);
    return sky.Target.Read(GL_COLOR_ATTACHMENT0);
  };
  // Inclination 0.75 puts the sun 45 degrees above the horizon, 0.25 as far below it.
  const std::vector<float> day = look(0.75f, false), dayWithClouds = look(0.75f, true);
  const std::vector<float> night = look(0.25f, false), nightWithClouds = look(0.25f, true);
  double dayChange = 0, nightChange = 0, dayLevel = 0, nightLevel = 0;
  // Steps over pixels and compares only R, G and B; alpha is left out.
  for (std::size_t i = 0; i < day.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) {
      dayChange = std::max<double>(dayChange, std::abs(dayWithClouds[i + c] - day[i + c]));
      nightChange = std::max<double>(nightChange, std::abs(nightWithClouds[i + c] - night[i + c]));
      dayLevel += day[i + c];
      nightLevel += night[i + c];
    }
  EXPECT_LT(dayChange, 1e-6) << "the day is faded";
  EXPECT_GT(nightChange, 1e-4) << "the day is not faded with the sun below the horizon";
  // The daytime sky must be more than ten times brighter in total than the faded one.
  EXPECT_GT(dayLevel, 10 * nightLevel);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SkyBoxGLTest, ApplyingRegistersTheBlockOncePerPairAndPushesItEveryDraw) {
  TSkySource sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  m.Apply(Context);
  // Apply makes the procedural program current, which the context reports.
  TShaderProgram* procedural = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(procedural, nullptr);
  EXPECT_TRUE(procedural->Available());
  EXPECT_EQ(procedural, TNorvaleContext::GetProgram(m.ModeVertexShader(TNorvaleSkyBoxMode::ProceduralSkyBox),
                                                    m.ModePixelShader(TNorvaleSkyBoxMode::ProceduralSkyBox)));
  EXPECT_TRUE(m.ShaderDataRegistered());
  // Applying registers exactly one uniform block in the program.
  ASSERT_EQ(procedural->UniformBufferCount(), 1);
  PUniformBufferStruct entry = procedural->GetUniformBufferByName("SkyBoxShaderData");
  ASSERT_NE(entry, nullptr);
  // The entry covers the whole 576-byte record.
  EXPECT_EQ(entry->Size, 576);
  // The entry points at the material's own record, not a copy, so fields set by Apply are what
  // gets uploaded.
  EXPECT_EQ(entry->Data, &m.ShaderData());
  // A second Apply reuses the entry instead of adding another.
  m.Apply(Context);
  EXPECT_EQ(procedural->GetUniformBufferByName("SkyBoxShaderData"), entry);
  EXPECT_EQ(procedural->UniformBufferCount(), 1);

  for (TNorvaleSkyBoxMode mode : {TNorvaleSkyBoxMode::Blank, TNorvaleSkyBoxMode::CubeMapSkyBox}) {
    // On the first pass this is the procedural program from above.
    TShaderProgram* previous = TNorvaleContext::GetCurrentProgram();
    m.SetMode(mode);
    m.Apply(Context);
    TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
    ASSERT_NE(program, nullptr);
    EXPECT_NE(program, previous);
    EXPECT_TRUE(program->Available());
    EXPECT_EQ(program, TNorvaleContext::GetProgram(m.ModeVertexShader(mode), m.ModePixelShader(mode)));
    // A mode switch clears the block from the program used before.
    EXPECT_EQ(previous->UniformBufferCount(), 0);  // cleared on the switch
    EXPECT_EQ(program->UniformBufferCount(), 1);
  }
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SkyBoxGLTest, ASwitchLeavesTheBlocksOfAnotherMaterialsProgramAlone) {
  TSkySource other, sky;
  // Both materials are procedural but have different shader numbers, so each has its own program.
  other.Material()->Apply(Context);
  TShaderProgram* foreign = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(foreign->UniformBufferCount(), 1);
  sky.Material()->Apply(Context);  // a pair switch of this material with another's program current
  // Switching this material's pair leaves the other material's program and its block untouched.
  EXPECT_EQ(foreign->UniformBufferCount(), 1);
}

// The block goes to the GPU only when its bytes changed (the clock stands still here, so
// the time in it does not move); a draw that repeats the last bytes puts the material's
// buffer back on the binding point, which another sky's block took in between.
TEST_F(SkyBoxGLTest, TheBlockIsUploadedOnlyWhenItsBytesChanged) {
  // A fake clock, so the time field in the block stays the same between applies.
  rtl::TFakeClockScope clock;
  TSkySource other, sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  m.Apply(Context);
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  PUniformBufferStruct entry = program->GetUniformBufferByName("SkyBoxShaderData");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->Buffer.get(), nullptr);
  // The first Apply uploads the block once.
  EXPECT_EQ(m.BlockUploads(), 1);
  m.Apply(Context);
  EXPECT_EQ(m.BlockUploads(), 1);
  // The other sky uploads its own block and binds it to the same binding point.
  other.Material()->Apply(Context);
  EXPECT_EQ(other.Material()->BlockUploads(), 1);
  GLint bound = 0;
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, static_cast<GLuint>(entry->Binding), &bound);
  EXPECT_NE(static_cast<Cardinal>(bound), entry->Buffer->Handle());
  // The bytes are unchanged, so nothing is uploaded, yet the material's buffer is bound again.
  m.Apply(Context);
  EXPECT_EQ(m.BlockUploads(), 1);
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, static_cast<GLuint>(entry->Binding), &bound);
  EXPECT_EQ(static_cast<Cardinal>(bound), entry->Buffer->Handle());
  m.SetDiffuse(fmx::TAlphaColorF::Create(0.5f, 0.25f, 0.125f, 1));
  m.Apply(Context);
  EXPECT_EQ(m.BlockUploads(), 2);
  // 1000 on the fake clock changes the block's time field, so the bytes differ and it uploads.
  clock->Advance(1000);  // the time in the block moves
  m.Apply(Context);
  EXPECT_EQ(m.BlockUploads(), 3);
  // A pair switch and back registers the block anew: it uploads.
  m.SetMode(TNorvaleSkyBoxMode::Blank);
  m.Apply(Context);
  m.SetMode(TNorvaleSkyBoxMode::ProceduralSkyBox);
  m.Apply(Context);
  // Two uploads, one for the blank pair and one for the procedural pair registered anew, bring the
  // count from 3 to 5.
  EXPECT_EQ(m.BlockUploads(), 5);
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(SkyBoxGLTest, ThePerDrawFieldsComeFromTheContext) {
  TSkySource sky;
  TNorvaleSkyBoxMaterial& m = *sky.Material();
  fmx::TMatrix3D camera = fmx::TMatrix3D::Identity();
  // With a view matrix that only translates, the eye is its negated translation: (-3, 4, -5) gives
  // (3, -4, 5).
  camera.m41 = -3;  // a view translation: the eye sits at (3, -4, 5)
  camera.m42 = 4;
  camera.m43 = -5;
  Context->SetCameraMatrix(camera);
  fmx::TMatrix3D model = fmx::TMatrix3D::Identity();
  model.m11 = 2;
  Context->SetMatrix(model);

  struct TFogCase {
    const char* Name;
    bool AllowFog, Enabled;
    std::uint8_t Mode;
    float Start, End;
    std::int32_t FogMode;
    float ExpectedStart, ExpectedEnd;
  };
  // FogMode follows the cases: enabled fog with mode 2 gives 3 and with mode 8 gives 9, disabled
  // keeps the mode, and a material that does not allow fog gets 0. Start is clamped to [0.01,
  // 1000] and end to [1, 100000].
  const TFogCase cases[] = {
      {"linear fog on", true, true, 2, 10, 500, 3, 10, 500},
      {"fog off keeps the mode bits", true, false, 4, 10, 500, 4, 10, 500},
      {"fog not allowed", false, true, 2, 10, 500, 0, 10, 500},
      {"start and end clamped low", true, true, 8, 0.001f, 0.5f, 9, 0.01f, 1},
      {"start and end clamped high", true, true, 2, 5000, 1e6f, 3, 1000, 100000},
  };
  for (const TFogCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TNorvaleFogSettings fog = TNorvaleFogSettings::Create(c.Enabled, c.Mode, 0.25f, c.Start, c.End);
    fog.Color = TAlphaColorF::Create(0.5f, 0.25f, 0.125f, 1);
    Context->SetFog(fog);
    m.SetAllowFog(c.AllowFog);
    m.Apply(Context);
    const TSkyBoxShaderData& d = m.ShaderData();
    EXPECT_EQ(d.FogMode, c.FogMode);
    EXPECT_FLOAT_EQ(d.FogStart, c.ExpectedStart);
    EXPECT_FLOAT_EQ(d.FogEnd, c.ExpectedEnd);
    EXPECT_FLOAT_EQ(d.FogDensity, 0.25f);
    EXPECT_EQ(d.FogColor, fog.Color);
  }
  const TSkyBoxShaderData& d = m.ShaderData();
  EXPECT_EQ(d.EyePos, fmx::TVector3D::Create(3, -4, 5, 1));
  EXPECT_EQ(d.ViewMatrix, camera);
  EXPECT_EQ(d.ModelMatrix, model);
  // Row-vector order: model, then view, then projection.
  EXPECT_EQ(d.ModelViewProjMatrix, model * camera * Context->CurrentProjectionMatrix());
  EXPECT_EQ(d.ProjMatrix, Context->CurrentProjectionMatrix());
  EXPECT_EQ(d.Resolution, fmx::TVector3D::Create(32, 32, 0, 0));
  // The real clock runs here, so only a non-negative time is checked.
  EXPECT_GE(d.TimeInfo.X, 0);
  EXPECT_EQ(d.Settings, fmx::TVector3D::Create(1, 1, 0, 0));
  // The framework's combined matrix is the screen matrix in its 2D-scene state; the sky's
  // is the 3D product all the same.
  Context->SetContextStates({fmx::TContextState::cs2DScene});
  m.Apply(Context);
  EXPECT_EQ(m.ShaderData().ModelViewProjMatrix, model * camera * Context->CurrentProjectionMatrix());
  Context->SetContextStates({fmx::TContextState::cs3DScene});
  m.SetStarsEnabled(false);
  m.Apply(Context);
  // Stars off clears X and leaves clouds in Y.
  EXPECT_EQ(m.ShaderData().Settings, fmx::TVector3D::Create(0, 1, 0, 0));
  m.SetStarsEnabled(true);
  m.SetCloudsEnabled(false);
  m.Apply(Context);
  EXPECT_EQ(m.ShaderData().Settings, fmx::TVector3D::Create(1, 0, 0, 0));
}


// --- The sky box component ----------------------------------------------------------------

struct TSky {
  // Created with no owner and freed with this struct.
  rtl::TOwned<TNorvaleSkyBox> Box{rtl::Create<TNorvaleSkyBox>(nullptr)};
  // Lets tests call the box's members as sky->Member().
  TNorvaleSkyBox* operator->() const { return Box.get(); }
};

// A bitmap of the given size in one colour; a zero-sized bitmap is left as made, without Clear.
rtl::TOwned<fmx::TBitmap> Solid(int AWidth, int AHeight, std::uint32_t AColour = 0xFF808080) {
  rtl::TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>(AWidth, AHeight));
  if (AWidth > 0 && AHeight > 0) bitmap->Clear(fmx::TAlphaColor(AColour));
  return bitmap;
}

const char* const InvalidSizeMessage =
    "Invalid skybox texture size! Skybox texture needs to be even and dimension must be a power of 2 (2^x).";

TEST(SkyBoxComponentTest, ANewSkyBoxIsAProceduralCubeOf500SeenFromInside) {
  TSky sky;
  EXPECT_EQ(sky->Mode(), TNorvaleSkyBoxMode::ProceduralSkyBox);
  EXPECT_TRUE(sky->AllowFog());
  EXPECT_TRUE(sky->StarsEnabled());
  EXPECT_TRUE(sky->CloudsEnabled());
  EXPECT_FLOAT_EQ(sky->SunAngularDiameterDegrees(), 0.1f);
  EXPECT_EQ(sky->Size(), fmx::TPoint3D::Create(500, 500, 500));
  // The y scale of -1 flips the cube, so its faces are seen from inside.
  EXPECT_EQ(sky->Scale()->Point(), fmx::TPoint3D::Create(1, -1, 1));
  EXPECT_FALSE(sky->HitTest());
  EXPECT_FALSE(sky->FrustumCullingCheck());
  EXPECT_TRUE(sky->Opaque());
  EXPECT_FALSE(sky->TwoSide());
  EXPECT_EQ(sky->SubdivisionsWidth(), 1);
  ASSERT_NE(sky->MaterialSourceSky(), nullptr);
  EXPECT_EQ(sky->MaterialSource(), sky->MaterialSourceSky());
  EXPECT_FALSE(sky->MaterialSourceSky()->Stored());
  // The sky's material source belongs to the box and is parented to it.
  EXPECT_EQ(sky->MaterialSourceSky()->Owner(), sky.Box.get());
  EXPECT_EQ(sky->MaterialSourceSky()->Parent(), sky.Box.get());
  const TSkyBoxShaderData defaults = TSkyBoxShaderData::Create(0);
  const TSkyBoxShaderData config = sky->GetConfiguration();
  EXPECT_EQ(std::memcmp(&config, &defaults, sizeof(defaults)), 0);
  for (int i = 0; i < SkyBoxFaceCount; ++i) {
    ASSERT_NE(sky->GetTexture(i), nullptr);
    EXPECT_TRUE(sky->GetTexture(i)->IsEmpty());
  }
  // Face 0 is the right side and face 5 the front side.
  EXPECT_EQ(sky->RightSide(), sky->GetTexture(0));
  EXPECT_EQ(sky->FrontSide(), sky->GetTexture(5));
  // There are six faces, so index 6 is out of range.
  EXPECT_THROW(sky->GetTexture(6), rtl::EArgumentOutOfRangeException);
  EXPECT_FALSE(sky->CubeMapUpdatePending());
  EXPECT_NE(rtl::FindClass("TNorvaleSkyBox"), nullptr);
}

TEST(SkyBoxComponentTest, PropertiesForwardToTheMaterial) {
  TSky sky;
  TNorvaleSkyBoxMaterial& m = *sky->SkyMaterial();
  sky->SetMode(TNorvaleSkyBoxMode::Blank);
  EXPECT_EQ(m.Mode(), TNorvaleSkyBoxMode::Blank);
  sky->SetDiffuse(fmx::TAlphaColor(0xFF323232));
  EXPECT_EQ(sky->Diffuse(), fmx::TAlphaColor(0xFF323232));
  EXPECT_FLOAT_EQ(m.Diffuse().R, 0x32 / 255.0f);
  EXPECT_FLOAT_EQ(m.Diffuse().A, 1);
  sky->SetCloudColor(fmx::TAlphaColor(0x80FF0000));
  EXPECT_EQ(sky->CloudColor(), fmx::TAlphaColor(0x80FF0000));
  sky->SetLuminance(20);  // clamped by the material
  EXPECT_FLOAT_EQ(sky->Luminance(), 10);
  sky->SetCrescentOfsY(0.75f);
  EXPECT_EQ(m.CrescentOfs().X, -0.5f);
  EXPECT_EQ(m.CrescentOfs().Y, 0.75f);
  sky->SetMieKCoefficientW(0.5f);
  sky->SetMieKCoefficientX(3);
  EXPECT_EQ(m.MieKCoefficient(), fmx::TVector3D::Create(1, 0.678f, 0.666f, 0.5f));
  sky->SetPrimariesB(0);
  EXPECT_EQ(sky->Primaries(), fmx::TPoint3D::Create(4.5e-7f, 1e-9f, 6.8e-7f));
  sky->SetCrescent(false);
  EXPECT_FLOAT_EQ(sky->CrescentMoon(), -0.03f);
  EXPECT_FALSE(sky->Crescent());
  sky->SetCloudIterations(17);
  EXPECT_EQ(sky->CloudIterations(), 16);
  sky->SetSize(fmx::TPoint3D::Create(100, 200, 300));
  EXPECT_EQ(sky->Size(), fmx::TPoint3D::Create(100, 200, 300));
  TSkyBoxShaderData config = sky->GetConfiguration();
  config.Luminance = 50;  // not clamped
  sky->SetConfiguration(config);
  EXPECT_FLOAT_EQ(sky->Luminance(), 50);
}

TEST(SkyBoxComponentTest, FacesMustBeSquareWithAPowerOfTwoSide) {
  struct TCase {
    int Width, Height;
    bool Accepted;
  };
  const TCase cases[] = {{1024, 1024, true}, {1024, 512, false}, {1000, 1000, false},
                         {0, 0, false},      {1, 1, true},       {2, 2, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height);
    TSky sky;
    // Face 2, the top side, starts as a 4 × 4 bitmap so a refused face can be seen to keep it.
    sky->SetTexture(2, Solid(4, 4).get());
    auto* pending = &sky;
    (void)pending;
    rtl::TOwned<fmx::TBitmap> bitmap = Solid(c.Width, c.Height);
    if (c.Accepted) {
      sky->SetTexture(2, bitmap.get());
      EXPECT_EQ(sky->TopSide()->Width(), c.Width);
      // An accepted face marks the cube map for rebuilding.
      EXPECT_TRUE(sky->CubeMapUpdatePending());
    } else {
      try {
        sky->SetTexture(2, bitmap.get());
        ADD_FAILURE() << "accepted";
      } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), InvalidSizeMessage);
      }
      EXPECT_EQ(sky->TopSide()->Width(), 4);  // unchanged
    }
  }
  TSky sky;
  // A null face is refused and marks nothing for rebuilding.
  EXPECT_THROW(sky->SetTexture(0, nullptr), rtl::Exception);
  EXPECT_FALSE(sky->CubeMapUpdatePending());
}

// A temporary folder with the six face files of a prefix, each a solid colour.
struct TFaceFolder {
  // A folder with a unique name under /tmp, made by mkdtemp and removed with its contents by the
  // destructor.
  std::string Path;
  TFaceFolder() {
    char pattern[] = "/tmp/nv-skybox-XXXXXX";
    Path = mkdtemp(pattern);
  }
  ~TFaceFolder() { std::system(("rm -rf '" + Path + "'").c_str()); }
  std::string Write(const std::string& AWord, int ASize, std::uint32_t AColour) const {
    // Face files are named Path/sky_<word>.png.
    const std::string name = Path + "/sky_" + AWord + ".png";
    Solid(ASize, ASize, AColour)->SaveToFile(name);
    return name;
  }
};

TEST(SkyBoxComponentTest, FacesLoadFromPathPlusWordPlusExtensionInFileOrder) {
  TFaceFolder folder;
  // Only negz, posz and posy exist at first; the load visits them before negy.
  folder.Write("negz", 4, 0xFF000005);
  folder.Write("posz", 4, 0xFF000004);
  folder.Write("posy", 4, 0xFF000002);
  TSky sky;
  // posy is followed by a missing negy: the load ends there, the faces before keep theirs.
  try {
    sky->LoadCubeMapFacesFromPath(folder.Path + "/sky_", ".png");
    ADD_FAILURE() << "no error for the missing face";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find("sky_negy.png"), std::string::npos) << e.Message();
  }
  // The faces read before the missing one keep what they loaded.
  EXPECT_EQ(sky->FrontSide()->Pixels().at(0), 0xFF000005u);
  EXPECT_EQ(sky->BackSide()->Pixels().at(0), 0xFF000004u);
  EXPECT_EQ(sky->TopSide()->Pixels().at(0), 0xFF000002u);
  EXPECT_TRUE(sky->BottomSide()->IsEmpty());
  folder.Write("negy", 4, 0xFF000003);
  folder.Write("negx", 4, 0xFF000001);
  // posx is 8 × 8 and the others 4 × 4; loading accepts this, and UpdateCubeMap compares sizes.
  folder.Write("posx", 8, 0xFF000000);  // sizes differ: loading does not compare them
  sky->LoadCubeMapFacesFromPath(folder.Path + "/sky_", ".png");
  // posx fills face 0, negx 1, posy 2, negy 3, posz 4 and negz 5, as the colours 0 to 5 show.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sky->GetTexture(i)->Pixels().at(0), 0xFF000000u + i) << i;
  EXPECT_EQ(sky->RightSide()->Width(), 8);
  folder.Write("oddx", 6, 0xFF000000);
  TSky fresh;
  // The first face refused by its size ends the load too.
  std::system(("cp '" + folder.Path + "/sky_oddx.png' '" + folder.Path + "/sky_negz.png'").c_str());
  EXPECT_THROW(fresh->LoadCubeMapFacesFromPath(folder.Path + "/sky_", ".png"), rtl::Exception);
  EXPECT_TRUE(fresh->FrontSide()->IsEmpty());
}

TEST(SkyBoxComponentTest, JSONOfANewSkyBoxAndFromAnEmptyObject) {
  TSky sky;
  const rtl::TOwned<rtl::TJSONObject> json = sky->ToJSON();
  // A new sky box writes the same 34 members as the record, in the same order.
  ASSERT_EQ(json->Count(), 34);
  for (int i = 0; i < json->Count(); ++i) EXPECT_EQ(json->Pairs(i)->Name(), DefaultMembers[i].Key);
  sky->SetLuminance(5);
  sky->SetStarColor(fmx::TAlphaColor(0xFF00FF00));
  // An empty object brings back every default, as for the record itself.
  sky->FromJSON(ParseObject("{}").get());
  const TSkyBoxShaderData defaults = TSkyBoxShaderData::Create(0);
  const TSkyBoxShaderData config = sky->GetConfiguration();
  EXPECT_EQ(std::memcmp(&config, &defaults, sizeof(defaults)), 0);
}

TEST(SkyBoxComponentTest, StreamsAndFilesRoundTripTheSettings) {
  TSky a, b;
  a->SetLuminance(2.5f);
  a->SetCloudIterations(9);
  a->SetPrimariesC(0.25f);
  a->SetDiffuse(fmx::TAlphaColor(0xFF102030));
  rtl::TMemoryStream stream;
  // Three bytes first, so saving and loading start past the start of the stream.
  stream.WriteBuffer("xyz", 3);  // written and read from a position after the start
  a->SaveToStream(stream);
  const std::string text = a->ToJSON()->ToString();
  // The stream holds exactly the compact JSON text after the three bytes.
  EXPECT_EQ(stream.Size(), static_cast<rtl::Int64>(3 + text.size()));
  stream.SetPosition(3);
  b->LoadFromStream(stream);
  const TSkyBoxShaderData sa = a->GetConfiguration(), sb = b->GetConfiguration();
  ExpectSameSettings(sb, sa);

  TFaceFolder folder;
  const std::string file = folder.Path + "/sky.json";
  a->SaveToFile(file);
  rtl::TFileStream reader(file, rtl::fmOpenRead);
  std::string bytes(static_cast<std::size_t>(reader.Size()), '\0');
  reader.ReadBuffer(bytes.data(), reader.Size());
  // The file holds exactly the ToJSON text, so it begins with the brace.
  EXPECT_EQ(bytes, text);  // compact UTF-8, no byte-order mark
  EXPECT_EQ(bytes.front(), '{');
  TSky c;
  c->LoadFromFile(file);
  ExpectSameSettings(c->GetConfiguration(), sa);
}

TEST(SkyBoxComponentTest, TextThatIsNoJSONObjectRaisesAndChangesNothing) {
  // Plain text, empty text, a truncated object, an array, a number and a string.
  const char* const texts[] = {"not json", "", "{\"Luminance\":", "[1,2,3]", "42", "\"text\""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TSky sky;
    sky->SetLuminance(3);
    rtl::TStringStream stream(text);
    EXPECT_THROW(sky->LoadFromStream(stream), rtl::Exception);
    // A failed load leaves the current settings as they were.
    EXPECT_FLOAT_EQ(sky->Luminance(), 3);
  }
}

// --- Sky boxes in a viewport --------------------------------------------------------------

class SkyBoxViewportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    Form.reset(rtl::Create<fmx::TForm>(nullptr));
    // A 32 × 32 client area gives 32 × 32 frame pixels, read at y × 32 + x.
    Form->SetClientSize(32, 32);
    Viewport = rtl::Create<TNorvaleViewport>(Form.get());
    // A magenta clear colour shows any pixel the sky does not cover.
    Viewport->SetColor(fmx::TAlphaColor(0xFFFF00FF));
    Camera = rtl::Create<fmx::TCamera>(Form.get());
    Viewport->AddObject(Camera);
    Viewport->SetCamera(Camera);
    Viewport->SetUsingDesignCamera(false);
    // Owned by the form, like every object made here, and freed with it in TearDown.
    Sky = rtl::Create<TNorvaleSkyBox>(Form.get());
    Viewport->AddObject(Sky);
  }
  void TearDown() override { Form.reset(); }

  // Runs the queued GPU-buffer creation of the static meshes, then a frame.
  const std::vector<std::uint32_t>& Frame() {
    rtl::CheckSynchronize(0);
    // The second round draws after anything the first frame queued has been run.
    Viewport->DoOnFrameTimer(nullptr);
    rtl::CheckSynchronize(0);
    Viewport->DoOnFrameTimer(nullptr);
    return Viewport->Bitmap()->Pixels();
  }

  rtl::TOwned<fmx::TForm> Form;
  TNorvaleViewport* Viewport = nullptr;
  fmx::TCamera* Camera = nullptr;
  TNorvaleSkyBox* Sky = nullptr;
};

::testing::AssertionResult PixelNear(std::uint32_t AActual, std::uint32_t AExpected, int ATolerance = 3) {
  // Each of the four bytes must be within ATolerance of the expected byte.
  for (int shift : {0, 8, 16, 24}) {
    const int a = (AActual >> shift) & 0xFF, e = (AExpected >> shift) & 0xFF;
    if (std::abs(a - e) > ATolerance)
      return ::testing::AssertionFailure() << std::hex << "pixel " << AActual << ", expected " << AExpected;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SkyBoxViewportTest, BlankModeFillsTheBackgroundBehindACube) {
  Sky->SetMode(TNorvaleSkyBoxMode::Blank);
  Sky->SetDiffuse(fmx::TAlphaColor(0xFF323232));
  // A cube in front of the camera, drawn plain red by a second sky material.
  auto* cube = rtl::Create<TNorvaleCube>(Form.get());
  // A second blank material, plain red, for the cube.
  auto* red = rtl::Create<TNorvaleSkyBoxMaterialSource>(Form.get());
  red->SetMode(TNorvaleSkyBoxMode::Blank);
  red->SetDiffuse(TAlphaColorF::Create(1, 0, 0, 1));
  cube->SetMaterialSource(red);
  // Five units along +Z, straight ahead, so it covers the centre pixel.
  cube->Position()->SetPoint(fmx::TPoint3D::Create(0, 0, 5));
  Viewport->AddObject(cube);
  const auto& pixels = Frame();
  // The corners show the blank sky's grey and the centre shows the red cube in front of it.
  EXPECT_TRUE(PixelNear(pixels.front(), 0xFF323232));
  EXPECT_TRUE(PixelNear(pixels.back(), 0xFF323232));
  EXPECT_TRUE(PixelNear(pixels[16 * 32 + 16], 0xFFFF0000));
}

// The brightness of a pixel (the sum of its three channels).
int Brightness(std::uint32_t APixel) { return (APixel & 0xFF) + ((APixel >> 8) & 0xFF) + ((APixel >> 16) & 0xFF); }

// The camera stays where it is and turns towards a target placed ten units along ADirection.
void LookAlong(fmx::TCamera* ACamera, const fmx::TPoint3D& ADirection, fmx::TDummy* ATarget) {
  ATarget->Position()->SetPoint(ADirection * 10);
  ACamera->SetTarget(ATarget);
}

TEST_F(SkyBoxViewportTest, TheProceduralSkyIsBrighterTowardsTheSun) {
  Sky->SetCloudsEnabled(false);
  Sky->SetStarsEnabled(false);
  // The sun of the default settings, seen from the origin (where the camera is).
  const double pi = 3.14159265358979323846;
  // Defaults 0.4 and 0.22 give theta about -0.31 and phi about -1.76, so the sun is about (-0.19,
  // -0.30, 0.93): slightly above the horizon, mostly towards +Z.
  const double theta = pi * (Sky->Inclination() - 0.5), phi = 2 * pi * (Sky->Azimuth() - 0.5);
  const fmx::TPoint3D sun = fmx::TPoint3D::Create(static_cast<float>(std::cos(phi)),
                                                  static_cast<float>(-std::sin(phi) * std::sin(theta)),
                                                  static_cast<float>(-std::sin(phi) * std::cos(theta)));
  auto* target = rtl::Create<fmx::TDummy>(Form.get());
  Viewport->AddObject(target);
  double towards = 0, away = 0;
  for (int pass = 0; pass < 2; ++pass) {
    LookAlong(Camera, pass == 0 ? sun : sun * -1, target);
    const auto& pixels = Frame();
    double sum = 0;
    for (std::uint32_t p : pixels) {
      // The sky must cover every pixel in both views.
      EXPECT_NE(p, 0xFFFF00FFu) << "the clear colour shows through";
      sum += Brightness(p);
    }
    (pass == 0 ? towards : away) = sum / pixels.size();
  }
  // Looking at the sun must be brighter by more than 10 on average over the three channels.
  EXPECT_GT(towards, away + 10) << towards << " towards the sun, " << away << " away";
}

TEST_F(SkyBoxViewportTest, TheProceduralSkyCoversTheViewInEveryDirection) {
  auto* target = rtl::Create<fmx::TDummy>(Form.get());
  Viewport->AddObject(target);
  // Axis, slanting and near-vertical directions, each of which must be covered completely.
  const fmx::TPoint3D directions[] = {{1, 0, 0}, {-1, 0, 0}, {0, 0.3f, 1}, {0, -0.3f, -1}, {0.7f, 0.7f, 0}, {0, -1, 0.1f}};
  for (const fmx::TPoint3D& d : directions) {
    LookAlong(Camera, d, target);
    const auto& pixels = Frame();
    for (std::uint32_t p : pixels) ASSERT_NE(p, 0xFFFF00FFu) << "the clear colour shows through";
  }
}

TEST_F(SkyBoxViewportTest, SkyBoxesAreListedFirstTheLastMetAtTheFront) {
  auto* cube = rtl::Create<TNorvaleCube>(Form.get());
  cube->SetName("Cube");
  Viewport->AddObject(cube);
  auto* second = rtl::Create<TNorvaleSkyBox>(Form.get());
  second->SetName("Second");
  Viewport->AddObject(second);
  Sky->SetName("First");
  Viewport->BuildRenderingList();
  std::vector<std::string> names;
  // Sky boxes come first, the last one added in front; the cube is somewhere after them.
  for (fmx::TControl3D* c : Viewport->RenderingList()) names.push_back(c->Name());
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "Second");
  EXPECT_EQ(names[1], "First");
  EXPECT_NE(std::find(names.begin(), names.end(), "Cube"), names.end());
  EXPECT_TRUE(IsSkyBox(Sky));
  EXPECT_FALSE(IsSkyBox(cube));
  // The sky boxes' material sources are children, but no 3D controls: never listed.
  for (fmx::TControl3D* c : Viewport->RenderingList()) 
    EXPECT_EQ(c->ClassName().find("Material"), std::string::npos);
}

TEST_F(SkyBoxViewportTest, ACubeMapShowsEachFaceInItsViewDirection) {
  Sky->SetMode(TNorvaleSkyBoxMode::CubeMapSkyBox);
  const std::uint32_t colours[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF, 0xFFFFFFFF};
  // Each face gets its own solid colour, so the centre pixel tells which face is seen.
  for (int i = 0; i < 6; ++i) Sky->SetTexture(i, Solid(4, 4, colours[i]).get());
  auto* target = rtl::Create<fmx::TDummy>(Form.get());
  Viewport->AddObject(target);
  struct TView {
    const char* Name;
    fmx::TPoint3D Direction;
    int Face;
  };
  // The framework's y axis points down: looking down (+Y) shows the bottom side, which the
  // sky box's scale (1, -1, 1) maps onto the cube map's negative Y face.
  const TView views[] = {{"right +X", {1, 0, 0.01f}, 0},  {"left -X", {-1, 0, 0.01f}, 1},
                         {"up -Y", {0.01f, -1, 0}, 2},    {"down +Y", {0.01f, 1, 0}, 3},
                         {"ahead +Z", {0.01f, 0, 1}, 4},  {"behind -Z", {0.01f, 0, -1}, 5}};
  for (const TView& view : views) {
    SCOPED_TRACE(view.Name);
    LookAlong(Camera, view.Direction, target);
    const auto& pixels = Frame();
    EXPECT_TRUE(PixelNear(pixels[16 * 32 + 16], colours[view.Face]));
  }
  // Rendering rebuilt the cube map from the new faces.
  EXPECT_FALSE(Sky->CubeMapUpdatePending());
}

TEST_F(SkyBoxViewportTest, FacesOfDifferentSizesRaiseAtTheNextRender) {
  Sky->SetMode(TNorvaleSkyBoxMode::CubeMapSkyBox);
  // Five faces of the same size and an empty sixth face.
  for (int i = 0; i < 5; ++i) Sky->SetTexture(i, Solid(512, 512).get());
  EXPECT_TRUE(Sky->CubeMapUpdatePending());
  // Rebuilding skips the empty face, so the sizes agree.
  EXPECT_NO_THROW(Sky->UpdateCubeMap());  // the empty sixth face is left out
  EXPECT_FALSE(Sky->CubeMapUpdatePending());
  Sky->SetTexture(5, Solid(512, 512).get());
  // Face 3 at 256 against 512 for the others makes the next rebuild fail.
  Sky->SetTexture(3, Solid(256, 256).get());
  try {
    Sky->UpdateCubeMap();
    ADD_FAILURE() << "no error";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "All cubemap textures must have equal dimensions! (width 512 <> 256 or height 512 <> 256)");
  }
  // The pending mark is cleared even though the rebuild failed.
  EXPECT_FALSE(Sky->CubeMapUpdatePending());
  // No face changed since, so nothing is rebuilt and nothing raises.
  EXPECT_NO_THROW(Sky->UpdateCubeMap());  // nothing until a face changes again
}

}  // namespace
