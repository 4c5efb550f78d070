// Combinations of the material sources' switches, shading variants, shading models, tone
// maps and the sampler-array pool: each either links and applies (or draws) on the GL
// context, or its setter refuses it with its message and the source it leaves still does.
//
// In CI, each program linked, applied and checked as the driver checks it before a draw:
// every variant with every pair of switches, each switch with each shading model and each
// tone map, and each variant with each switch on an array pool. The whole product, each
// program drawn once, runs on request (some minutes on the software driver):
//   materials_tests --gtest_also_run_disabled_tests --gtest_filter='*.DISABLED_FullProduct'
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MaterialTestSupport.h"
#include "Norvale.Material.Blinn.h"
#include "Norvale.Material.BumpMap.h"
#include "Norvale.Material.Lambert.h"
#include "Norvale.Material.NormalMap.h"
#include "Norvale.Material.PBR.h"
#include "Norvale.Material.POM.h"
#include "Norvale.Material.Phong.h"
#include "Norvale.Material.VertexColor.h"
#include "context/GLEnvironment.h"
#include "rtl/Rtti.h"

using namespace Norvale;

namespace {

using S = TNorvaleDefaultMaterialSource;
using TSource = rtl::TOwned<S>;

struct TVariant {
  const char* Name;
  rtl::TClass Class;
};

const TVariant Variants[] = {
    {"Default", TNorvaleDefaultMaterialSource::StaticClass()},
    {"VertexColor", TNorvaleVertexColorMaterialSource::StaticClass()},
    {"Lambert", TNorvaleLambertMaterialSource::StaticClass()},
    {"Phong", TNorvalePhongMaterialSource::StaticClass()},
    {"Blinn", TNorvaleBlinnMaterialSource::StaticClass()},
    {"NormalMap", TNorvaleNormalMapMaterialSource::StaticClass()},
    {"BumpMap", TNorvaleBumpMapMaterialSource::StaticClass()},
    {"POM", TNorvalePOMMaterialSource::StaticClass()},
    {"PBR", TNorvalePBRMaterialSource::StaticClass()},
};

struct TSwitch {
  const char* Name;
  std::function<void(S&)> On;
};

// The switches every source has: its Use... settings, the shadow, reflection, refraction
// and environment settings, the variance shadow method, and the two that only change the
// uniform block.
const std::vector<TSwitch>& Switches() {
  static const std::vector<TSwitch> switches = {
      {"UseLighting", [](S& s) { s.SetUseLighting(true); }},
      {"UseSpecular", [](S& s) { s.SetUseSpecular(true); }},
      {"UseTexturing", [](S& s) { s.SetUseTexturing(true); }},
      {"UseTexture0", [](S& s) { s.SetUseTexture0(true); }},
      {"UseDisplacementMapping", [](S& s) { s.SetUseDisplacementMapping(true); }},
      {"UseNormalMapping", [](S& s) { s.SetUseNormalMapping(true); }},
      {"UseSpecularMapping", [](S& s) { s.SetUseSpecularMapping(true); }},
      {"UseEmissiveTexture", [](S& s) { s.SetUseEmissiveTexture(true); }},
      {"UseDepthMap", [](S& s) { s.SetUseDepthMap(true); }},
      {"UseParallaxOcclusion", [](S& s) { s.SetUseParallaxOcclusion(true); }},
      {"UsePBRAlbedoTexture", [](S& s) { s.SetUsePBRAlbedoTexture(true); }},
      {"UsePBRMetallicTexture", [](S& s) { s.SetUsePBRMetallicTexture(true); }},
      {"UsePBRRoughnessTexture", [](S& s) { s.SetUsePBRRoughnessTexture(true); }},
      {"UsePBRAOTexture", [](S& s) { s.SetUsePBRAOTexture(true); }},
      {"UsePBREmissiveTexture", [](S& s) { s.SetUsePBREmissiveTexture(true); }},
      {"UsePBRSpecularTexture", [](S& s) { s.SetUsePBRSpecularTexture(true); }},
      {"UseVertexColor", [](S& s) { s.SetUseVertexColor(true); }},
      {"UseColorClipping", [](S& s) { s.SetUseColorClipping(true); }},
      {"UseAlphaCutoff", [](S& s) { s.SetUseAlphaCutoff(true); }},
      {"Shadows", [](S& s) { s.SetShadows(true); }},
      {"VarianceShadowMapping", [](S& s) { s.SetShadowMethod(TNorvaleShadowMethod::VarianceShadowMapping); }},
      {"Reflections", [](S& s) { s.SetReflections(true); }},
      {"Refractions", [](S& s) { s.SetRefractions(true); }},
      {"Environment", [](S& s) { s.SetEnvironment(true); }},
      {"InverseNormalMapping", [](S& s) { s.SetInverseNormalMapping(true); }},
      {"MeasureTime", [](S& s) { s.SetMeasureTime(true); }},
  };
  return switches;
}

constexpr int Models = 4;  // smLambert .. smPBR
constexpr int Tones = 11;  // tmNone .. tmUncharted2

// What a setter may refuse, and why: nothing (every combination fits the pool).
const std::set<std::string>& Refusals() {
  static const std::set<std::string> refusals;
  return refusals;
}

struct TCombination {
  int Variant = 0;
  int Model = -1;  // -1: the variant's own
  int Tone = -1;   // -1: the variant's own
  bool ArrayPool = false;
  std::vector<int> On;  // switches, in order

  std::string Describe() const {
    std::string text = Variants[Variant].Name;
    if (Model >= 0) text += " model " + rtl::GetEnumName(rtl::TypeInfo<TNorvaleShadingModel>(), Model);
    if (Tone >= 0) text += " tone " + rtl::GetEnumName(rtl::TypeInfo<TNorvaleTonemapping>(), Tone);
    if (ArrayPool) text += " array pool";
    for (int s : On) text += std::string(" + ") + Switches()[s].Name;
    return text;
  }
};

// What makes the current program fail the driver's check before a draw (a unit that holds
// samplers of two types, which some drivers crash on), or empty.
std::string ProgramFault() {
  GLint program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  if (program == 0) return "no program is current";
  for (const auto& [unit, types] : nvtest::SamplerTypesByUnit())
    for (unsigned type : types)
      if (type != types.front()) return "texture unit " + std::to_string(unit) + " holds samplers of two types";
  glValidateProgram(static_cast<GLuint>(program));
  GLint valid = GL_FALSE;
  glGetProgramiv(static_cast<GLuint>(program), GL_VALIDATE_STATUS, &valid);
  if (valid != GL_TRUE) {
    char log[1024] = "";
    glGetProgramInfoLog(static_cast<GLuint>(program), sizeof log, nullptr, log);
    return std::string("the program does not validate: ") + log;
  }
  return {};
}

// A quad with every attribute a variant reads.
struct TVertex {
  float X, Y, Z, NX, NY, NZ, U, V, TX, TY, TZ, BX, BY, BZ;
  std::uint32_t Color;
};

// Links and applies each program on the GL context, or draws with it: a draw costs the
// software driver ten times the link (it compiles the program's machine code then).
class TCombinationRunner {
 public:
  explicit TCombinationRunner(bool ADraw) : FContext(16, 16), FDraw(ADraw) {}

  int Checked = 0, Linked = 0, Refused = 0;
  std::vector<std::string> Failures;
  std::map<std::string, int> RefusedBy;

  // Builds the combination and draws it once; a refused setter must give a known message
  // and leave a source that draws.
  void Check(const TCombination& ACombination) {
    ++Checked;
    TSource source(static_cast<S*>(rtl::CreateComponent(Variants[ACombination.Variant].Class, nullptr)));
    std::string refusal;
    try {
      if (ACombination.Model >= 0) source->SetShadingModel(static_cast<TNorvaleShadingModel>(ACombination.Model));
      if (ACombination.Tone >= 0) source->SetTonemapping(static_cast<TNorvaleTonemapping>(ACombination.Tone));
      if (ACombination.ArrayPool) {
        source->DefaultMaterial()->Textures()->SetDeclareAsArray(true);
        source->DefaultMaterial()->UpdateShaderProgram();
      }
      for (int s : ACombination.On) Switches()[s].On(*source);
    } catch (const rtl::Exception& e) {
      refusal = e.Message();
    }
    if (!refusal.empty()) {
      ++Refused;
      ++RefusedBy[refusal];
      if (!Refusals().contains(refusal))
        Failures.push_back(ACombination.Describe() + ": refused with \"" + refusal + "\"");
    }
    const std::string error = Draw(*source);
    if (!error.empty())
      Failures.push_back(ACombination.Describe() + (refusal.empty() ? "" : " (refused)") + ": " + error);
  }

  std::string Summary() const {
    return std::to_string(Checked) + " combinations: " + std::to_string(Checked - Refused) + " set, " +
           std::to_string(Refused) + " refused by their setter (the source they left checked as well); " +
           std::to_string(Linked) + " distinct programs linked and " + (FDraw ? "drawn, " : "applied, ") +
           "the other " + std::to_string(Checked - Linked) + " of the same text as one of them; " +
           std::to_string(Failures.size()) + " failed";
  }

 private:
  nvtest::TTextureContext FContext;
  bool FDraw;
  // The texts of the programs drawn so far and how their draw went: a program of the same
  // text is not compiled again (its draw would link the same text).
  std::map<std::size_t, std::string> FSeen;

  std::string Draw(S& ASource) {
    TNorvaleDefaultMaterial* m = ASource.DefaultMaterial();
    const fmx::TContextShaderSource& vs = m->VertexShaderSource();
    const fmx::TContextShaderSource& fs = m->FragmentShaderSource();
    std::string text(vs.Code.begin(), vs.Code.end());
    text += '\0';
    text.append(fs.Code.begin(), fs.Code.end());
    for (const auto* source : {&vs, &fs})
      for (const auto& variable : source->Variables) text += variable.Name + ';';
    const auto seen = FSeen.find(std::hash<std::string>()(text));
    if (seen != FSeen.end()) return seen->second;
    ++Linked;
    static const TVertex quad[4] = {{-1, -1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                                    {1, -1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                                    {1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF},
                                    {-1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0xFFFFFFFF}};
    static const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    static const fmx::TVertexDeclaration declaration = {
        {fmx::TVertexFormat::Vertex, 0},   {fmx::TVertexFormat::Normal, 12},   {fmx::TVertexFormat::TexCoord0, 24},
        {fmx::TVertexFormat::Tangent, 32}, {fmx::TVertexFormat::BiNormal, 44}, {fmx::TVertexFormat::Color0, 56}};
    TNorvaleContext* ctx = FContext.Get();
    if (!ctx->BeginScene()) return "the scene did not begin";
    std::string error;
    try {
      ctx->Clear(fmx::TAlphaColor(0xFF000000));
      ctx->SetCameraMatrix(fmx::TMatrix3D::CreateTranslation({0, 0, -1}));
      ctx->SetProjectionMatrix(nvtest::HalfDepth());
      ctx->SetMatrix(fmx::TMatrix3D::Identity());
      if (FDraw)
        ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, declaration, sizeof(TVertex), 4, 2, 6,
                            m);
      else
        m->Apply(ctx);
      error = ProgramFault();
    } catch (const rtl::Exception& e) {
      error = e.Message();
    }
    ctx->EndScene();
    if (error.empty() && m->ErrorOnBuildingShader()) error = "the material reports a shader error";
    FSeen[std::hash<std::string>()(text)] = error;
    return error;
  }
};

// Runs the combinations and reports the outcome and the time taken.
void RunAll(const std::vector<TCombination>& ACombinations, bool ADraw = false) {
  const auto start = std::chrono::steady_clock::now();
  TCombinationRunner runner(ADraw);
  for (const TCombination& c : ACombinations) runner.Check(c);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << runner.Summary() << " (" << seconds << " s)\n";
  for (const auto& [message, count] : runner.RefusedBy) std::cout << "  refused " << count << "x: " << message << "\n";
  std::string failures;
  for (std::size_t i = 0; i < runner.Failures.size() && i < 40; ++i) failures += runner.Failures[i] + "\n";
  EXPECT_TRUE(runner.Failures.empty()) << runner.Failures.size() << " failed, the first:\n" << failures;
}

int SwitchCount() { return static_cast<int>(Switches().size()); }
constexpr int VariantCount = static_cast<int>(std::size(Variants));

}  // namespace

TEST(MaterialSwitchCombinations, EveryVariantWithEveryPairOfSwitches) {
  NV_REQUIRE_GL();
  std::vector<TCombination> combinations;
  for (int v = 0; v < VariantCount; ++v)
    for (int a = 0; a < SwitchCount(); ++a)
      for (int b = a + 1; b < SwitchCount(); ++b) combinations.push_back({v, -1, -1, false, {a, b}});
  RunAll(combinations);
}

// Every variant with each switch and each shading model; each switch with each tone map,
// the variant taken in turn.
TEST(MaterialSwitchCombinations, EachSwitchWithEachShadingModelAndToneMap) {
  NV_REQUIRE_GL();
  std::vector<TCombination> combinations;
  int turn = 0;
  for (int s = 0; s < SwitchCount(); ++s) {
    for (int v = 0; v < VariantCount; ++v)
      for (int m = 0; m < Models; ++m) combinations.push_back({v, m, -1, false, {s}});
    for (int t = 0; t < Tones; ++t) combinations.push_back({turn++ % VariantCount, -1, t, false, {s}});
  }
  RunAll(combinations);
}

TEST(MaterialSwitchCombinations, EachVariantWithEachSwitchOnAnArrayPool) {
  NV_REQUIRE_GL();
  std::vector<TCombination> combinations;
  for (int v = 0; v < VariantCount; ++v) {
    combinations.push_back({v, -1, -1, true, {}});
    for (int s = 0; s < SwitchCount(); ++s) combinations.push_back({v, -1, -1, true, {s}});
  }
  RunAll(combinations);
}

// 9 variants x 4 shading models x 11 tone maps x pool plain or array x (no switch or one
// of the 26): 21,384 combinations, beyond CI's time.
TEST(MaterialSwitchCombinations, DISABLED_FullProduct) {
  NV_REQUIRE_GL();
  std::vector<TCombination> combinations;
  for (int v = 0; v < VariantCount; ++v)
    for (int m = 0; m < Models; ++m)
      for (int t = 0; t < Tones; ++t)
        for (bool array : {false, true}) {
          combinations.push_back({v, m, t, array, {}});
          for (int s = 0; s < SwitchCount(); ++s) combinations.push_back({v, m, t, array, {s}});
        }
  RunAll(combinations, true);
}
