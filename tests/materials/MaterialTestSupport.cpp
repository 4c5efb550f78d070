/*
 * Shared helpers for the materials tests, built on the Norvale shader builders, bitmap pool and
 * GL. TextureSlotsFor reads the defines already on both builders and turns them into sampler
 * slots, and ApplyDefineSet uses it: it adds the set's defines first, then declares one texture
 * uniform per slot in the matching stage. AddDefaultSlots mirrors the same slot order as
 * bitmap-pool entries. The remaining functions make a render-to-texture context, check and number
 * text lines, build a point light, and read the current GL program's sampler uniforms grouped by
 * unit.
 */
#include "MaterialTestSupport.h"

#include <epoxy/gl.h>

#include "rtl/Format.h"

using namespace Norvale;

namespace nvtest {

NV_IMPLEMENT_CLASS(TTestPass, "Tests.Materials")

std::vector<TTextureSlot> TextureSlotsFor(const TNorvaleGLSLVertexShader& AVertex,
                                          const TNorvaleGLSLFragmentShader& AFragment,
                                          const std::vector<TTextureSlot>& AVariant) {
  using K = TNorvaleTextureKind;
  // Slots are appended in a fixed order (Texture0, normal, displacement, depth, reflection,
  // refraction, environment, shadow), then the variant's own, so callers may compare lists by
  // position.
  std::vector<TTextureSlot> slots;
  const auto& f = AFragment;
  if (f.Defined("USE_TEXTURE0")) slots.push_back({"Texture0"});
  if (f.Defined("NORMALMAP")) slots.push_back({"NormalMapTexture"});
  // The displacement define is read from the vertex builder, and its slot is flagged as vertex
  // stage so only the vertex shader declares it.
  if (AVertex.Defined("DISPLACEMENT")) slots.push_back({"DisplacementMapTexture", K::Texture2D, true});
  if (f.Defined("DEPTH")) slots.push_back({"DepthTexture"});
  if (f.Defined("REFLECTION")) slots.push_back({"ReflectionTexture"});
  if (f.Defined("REFRACTION")) slots.push_back({"RefractionTexture"});
  if (f.Defined("ENVIRONMENT")) slots.push_back({"EnvironmentTexture", K::CubeMap});
  // SHADOW alone adds no slot; one of the two shadow methods must also be defined.
  if (f.Defined("SHADOW") && (f.Defined("SHADOWMAPPING") || f.Defined("VARIANCESHADOWMAPPING")))
    slots.push_back({"ShadowMapTexture0"});  // the one the lights sample
  slots.insert(slots.end(), AVariant.begin(), AVariant.end());
  return slots;
}

namespace {
void DeclareTextures(TNorvaleNodeBuilder& ABuilder, const std::vector<TTextureSlot>& ASlots, bool AVertex) {
  TNorvaleCompositeNode* textures = ABuilder.Globals()->Uniforms()->Textures();
  // Clearing first makes a second call replace the declarations instead of adding duplicates.
  textures->Clear();
  for (const TTextureSlot& slot : ASlots) {
    // Each slot is declared in exactly one stage, chosen by its Vertex flag.
    if (slot.Vertex != AVertex) continue;
    auto* node = rtl::Create<TNorvaleGLSLTextureUniformNode>(&ABuilder);
    node->SetId(slot.Name);
    node->SetTextureKind(slot.Kind);
    textures->Add(node);
  }
}
}  // namespace

void ApplyDefineSet(const TDefineSet& ASet, TNorvaleGLSLVertexShader& AVertex, TNorvaleGLSLFragmentShader& AFragment) {
  for (const std::string& define : ASet.Both) {
    AVertex.AddDefine(define);
    AFragment.AddDefine(define);
  }
  for (const std::string& define : ASet.FragmentOnly) AFragment.AddDefine(define);
  // This must follow the AddDefine calls above, because the slots are derived from the defines now
  // on the builders.
  const auto slots = TextureSlotsFor(AVertex, AFragment, ASet.VariantTextures);
  DeclareTextures(AVertex, slots, true);
  DeclareTextures(AFragment, slots, false);
}

void AddDefaultSlots(TNorvaleBitmapPool& APool, const TNorvaleDefaultMaterial& AMaterial) {
  using F = TPixelFormatEx;
  using K = TNorvaleTextureKind;
  struct TSlot {
    std::string Name;
    bool Allowed;
    F Format;
    K Kind;
    fmx::TContextShaderKind Stage;
    bool Dynamic;
    bool IgnoreInArray;
    bool Protect;
  };
  const auto pixel = fmx::TContextShaderKind::PixelShader;
  std::vector<TSlot> slots = {
      {"Texture0", AMaterial.AllowTexture0(), F::BGRA, K::Texture2D, pixel, false, true, false},
      {"NormalMapTexture", AMaterial.AllowNormalMapTexture(), F::RGBA, K::Texture2D, pixel, false, true, true},
      {"DisplacementMapTexture", AMaterial.AllowDisplacementMapTexture(), F::RGBA, K::Texture2D,
       fmx::TContextShaderKind::VertexShader, false, true, true},
      {"DepthTexture", AMaterial.AllowDepthTexture(), F::BGRA, K::Texture2D, pixel, true, false, true},
      {"ReflectionTexture", AMaterial.AllowReflectionTexture(), F::RGBA, K::Texture2D, pixel, true, false, true},
      {"RefractionTexture", AMaterial.AllowRefractionTexture(), F::RGBA, K::Texture2D, pixel, true, false, true},
      {"EnvironmentTexture", AMaterial.AllowEnvironmentTexture(), F::RGBA, K::CubeMap, pixel, true, false, true},
  };
  // Appended after the list so the shadow slot comes last, matching TextureSlotsFor.
  slots.push_back({"ShadowMapTexture0", AMaterial.AllowShadowMapTexture(), F::RGBA, K::Texture2D, pixel, true, false,
                   true});
  for (const TSlot& slot : slots) {
    // Disallowed slots get no entry, so the pool holds only the allowed ones, still in slot order.
    if (!slot.Allowed) continue;
    TNorvaleBitmapPoolEntry* entry = APool.Add();
    entry->SetDisplayName(slot.Name);
    entry->SetIsDynamic(slot.Dynamic);
    entry->SetIgnoreInArray(slot.IgnoreInArray);
    entry->SetShaderKind(slot.Stage);
    // Every entry uses RGBA8 with unsigned bytes; only the data format differs, BGRA for Texture0
    // and DepthTexture.
    entry->SetPixelFormat(slot.Kind, F::RGBA8, slot.Format, TNorvaleTextureDataType::dtUnsignedByte, slot.Protect);
  }
}

TTextureContext::TTextureContext(int AWidth, int AHeight) {
  FTexture.SetSize(AWidth, AHeight);
  FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
  FContext.reset(static_cast<TNorvaleContext*>(
      fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
}

bool OnlyCRLF(const std::string& AText) {
  for (std::size_t i = 0; i < AText.size(); ++i) {
    // A lone LF or a lone CR fails; text with no line breaks, including empty text, passes.
    if (AText[i] == '\n' && (i == 0 || AText[i - 1] != '\r')) return false;
    if (AText[i] == '\r' && (i + 1 == AText.size() || AText[i + 1] != '\n')) return false;
  }
  return true;
}

std::string Numbered(const std::string& AText) {
  std::string out;
  int line = 1;
  std::size_t start = 0;
  while (start <= AText.size()) {
    std::size_t end = AText.find('\n', start);
    if (end == std::string::npos) end = AText.size();
    std::string text = AText.substr(start, end - start);
    // A trailing CR is dropped so CR LF text numbers the same as LF text.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    out += rtl::Format("%4d  %s\n", {line++, text});
    start = end + 1;
  }
  return out;
}

TNorvaleShaderLight PointLight(float AX, float AY, float AZ) {
  TNorvaleShaderLight light;
  light.LightType = 1;
  light.Position = TVector3D::Create(AX, AY, AZ, 1);
  light.Ambient = TAlphaColorF::Create(0.1f, 0.1f, 0.1f, 1);
  light.Diffuse = TAlphaColorF::Create(1, 1, 1, 1);
  light.Specular = TAlphaColorF::Create(1, 1, 1, 1);
  light.ConstantAttenuation = 1;
  light.Intensity = 1;
  light.Enabled = 1;
  return light;
}

std::map<int, std::vector<unsigned>> SamplerTypesByUnit() {
  std::map<int, std::vector<unsigned>> units;
  GLint program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  // Without a current program the map is empty, which callers read as no conflict.
  if (program == 0) return units;
  GLint count = 0;
  glGetProgramiv(static_cast<GLuint>(program), GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char name[256];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(static_cast<GLuint>(program), static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
    // Only 2D, cube, 3D and 2D-array samplers are counted; every other uniform is skipped.
    if (type != GL_SAMPLER_2D && type != GL_SAMPLER_CUBE && type != GL_SAMPLER_3D && type != GL_SAMPLER_2D_ARRAY)
      continue;
    const GLint location = glGetUniformLocation(static_cast<GLuint>(program), name);
    GLint unit = -1;
    // This reads the unit the sampler is set to; a sampler never assigned keeps GL's initial value
    // 0 and so groups at unit 0.
    glGetUniformiv(static_cast<GLuint>(program), location, &unit);
    // Samplers sharing a unit accumulate in one list, so a caller finding two different types
    // there has found a conflict.
    units[unit].push_back(type);
  }
  return units;
}

}  // namespace nvtest
