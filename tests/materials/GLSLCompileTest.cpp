// The generated shaders on the real driver (headless EGL, Mesa llvmpipe here): for each
// define set of the shading variants, both stages compile and link, with the vertex inputs
// at the shader program's fixed locations and the texture samplers the default material
// declares for that set. A failure prints the generated source with line numbers.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/GLEnvironment.h"
#include "MaterialTestSupport.h"

using namespace Norvale;
using nvtest::TDefineSet;
using nvtest::TTextureSlot;

namespace {

// The shader program binds these names before linking.
const char* const AttributeLocations[] = {"a_Position",  "a_Normal",    "a_Color",     "a_Color1",   "a_Color2",
                                          "a_Color3",    "a_TexCoord0", "a_TexCoord1", "a_TexCoord2", "a_TexCoord3",
                                          "a_Binormal", "a_Tangent",   "a_ModelMatrix"};

// The info log of a shader or program, read through that kind's two GL calls.
template <class GetParameter, class GetInfoLog>
std::string InfoLog(GLuint AObject, GetParameter AGetParameter, GetInfoLog AGetInfoLog) {
  GLint length = 0;
  AGetParameter(AObject, GL_INFO_LOG_LENGTH, &length);
  // A zero GL_INFO_LOG_LENGTH (no log) still gets a one-byte buffer, so data() has room to write
  // into; the resize below then cuts the string to the characters GL reports as written, which
  // excludes the terminating null.
  std::string log(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  GLsizei written = 0;
  // The buffer size passed is the reported length, so when there is no log GL writes nothing and
  // written stays 0, giving an empty string.
  AGetInfoLog(AObject, length, &written, log.data());
  log.resize(static_cast<std::size_t>(written));
  return log;
}

std::string ShaderLog(GLuint AShader) { return InfoLog(AShader, glGetShaderiv, glGetShaderInfoLog); }

std::string ProgramLog(GLuint AProgram) { return InfoLog(AProgram, glGetProgramiv, glGetProgramInfoLog); }

// Compiles one stage; 0 (with a test failure naming the set and showing the source) when
// the driver refuses it.
GLuint Compile(GLenum AStage, const std::string& ASource, const std::string& ASet) {
  GLuint shader = glCreateShader(AStage);
  const char* code = ASource.c_str();
  glShaderSource(shader, 1, &code, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // A refused stage is reported with its source numbered, so the line numbers in the driver's log
  // can be matched to the text.
  if (!ok) {
    ADD_FAILURE() << ASet << ": the " << (AStage == GL_VERTEX_SHADER ? "vertex" : "fragment")
                  << " shader does not compile:\n"
                  << ShaderLog(shader) << "\n"
                  << nvtest::Numbered(ASource);
    // The failed shader is deleted here; callers only see 0, which GL never uses as a shader name,
    // so they can treat it as the failure value.
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// The linked program of the set's two stages, or 0.
GLuint Link(const TDefineSet& ASet) {
  auto vs = nvtest::MakeVertexBuilder();
  auto fs = nvtest::MakeFragmentBuilder();
  // The set's defines go into both builders before either source is taken as text.
  nvtest::ApplyDefineSet(ASet, *vs, *fs);
  const std::string vertexSource = vs->ToString();
  const std::string fragmentSource = fs->ToString();
  // Both stages are compiled even when the vertex one fails, so one run reports every stage that
  // fails for the set.
  const GLuint vertex = Compile(GL_VERTEX_SHADER, vertexSource, ASet.Name);
  const GLuint fragment = Compile(GL_FRAGMENT_SHADER, fragmentSource, ASet.Name);
  // Only the stage that did compile is deleted; a 0 here is the failure value from Compile and is
  // not a shader name.
  if (!vertex || !fragment) {
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  // Bindings take effect only at link, so they must come before glLinkProgram. Each name gets its
  // array position: for example, a_TexCoord0 gets 6 and a_ModelMatrix gets 12. GL ignores names
  // the shaders do not declare.
  for (GLuint i = 0; i < std::size(AttributeLocations); ++i) glBindAttribLocation(program, i, AttributeLocations[i]);
  glLinkProgram(program);
  // Deleting an attached shader only marks it; GL frees it when the program is deleted, so the
  // link result is unaffected.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    ADD_FAILURE() << ASet.Name << ": the program does not link:\n"
                  << ProgramLog(program) << "\nvertex shader:\n"
                  << nvtest::Numbered(vertexSource) << "\nfragment shader:\n"
                  << nvtest::Numbered(fragmentSource);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// This is the lit base list that the With calls extend; With takes it by value, so Lit itself
// never changes.
const std::vector<std::string> Lit = {"LIGHTING", "USE_SPECULAR", "USE_TEXTURE", "CLIPPINGPLANE"};

// With returns a copy of the base with the extra defines appended in order; for example, With(Lit,
// {"BLINNPHONG"}) gives Lit's four defines followed by BLINNPHONG.
std::vector<std::string> With(std::vector<std::string> ABase, std::initializer_list<const char*> AMore) {
  for (const char* define : AMore) ABase.push_back(define);
  return ABase;
}

const std::vector<TTextureSlot> PBRTextures = {{"POMTexture"},        {"MetalnessTexture"},       {"RoughnessTexture"},
                                               {"AmbientOcclusionTexture"}, {"EmissiveTexture"}, {"SpecularMapTexture"}};
const std::vector<std::string> PBRBoth = {"LIGHTING", "USE_SPECULAR", "USE_TEXTURE", "DISPLACEMENT", "NORMALMAP",
                                          "BUMP",     "POM",          "POM_DISCARD", "PBR",          "CLIPPINGPLANE"};
const std::vector<std::string> PBRFragment = {"USE_TEXTURE0", "PBR_TEX", "PBR_TEX_ALBEDO", "PBR_TEX_METALLIC",
                                              "PBR_TEX_ROUGHNESS", "PBR_TEX_AO"};

std::vector<TDefineSet> DefineSets() {
  const auto blinn = With(Lit, {"BLINNPHONG"});
  const auto normalMap = With(blinn, {"DISPLACEMENT", "NORMALMAP", "BUMP"});
  // Each entry gives a name, then two define lists and the texture slots, in the order TDefineSet
  // declares them; only PBR and specular-map variants list slots.
  std::vector<TDefineSet> sets = {
      {"demo Lambert", {"LIGHTING", "USE_TEXTURE", "CLIPPINGPLANE"}, {"USE_TEXTURE0"}, {}},
      {"demo Blinn-Phong", blinn, {"USE_TEXTURE0"}, {}},
      {"Phong", With(Lit, {"PHONG"}), {"USE_TEXTURE0"}, {}},
      {"vertex colour", {"LIGHTING", "USE_SPECULAR", "USE_VERTEXCOLOR", "CLIPPINGPLANE", "BLINNPHONG"}, {}, {}},
      {"normal map", normalMap, {"USE_TEXTURE0"}, {}},
      {"bump map", With(normalMap, {"SPECULARMAP"}), {"USE_TEXTURE0"}, {{"SpecularMapTexture"}}},
      {"parallax occlusion", With(normalMap, {"POM", "POM_DISCARD"}), {"USE_TEXTURE0"}, {{"POMTexture"}}},
      {"PBR", PBRBoth, PBRFragment, PBRTextures},
      {"PBR emissive, specular-glossiness", PBRBoth, With(PBRFragment, {"PBR_TEX_EMISSIVE", "SpecularMapTexture"}),
       PBRTextures},
      {"PBR without textures", {"LIGHTING", "USE_SPECULAR", "PBR", "CLIPPINGPLANE"}, {}, {}},
      {"shadow mapping", With(blinn, {"SHADOW", "SHADOWMAPPING"}), {"USE_TEXTURE0"}, {}},
      {"variance shadow mapping", With(blinn, {"SHADOW", "VARIANCESHADOWMAPPING"}), {"USE_TEXTURE0"}, {}},
      {"reflection", With(blinn, {"REFLECTION"}), {"USE_TEXTURE0"}, {}},
      {"refraction", With(blinn, {"REFRACTION"}), {"USE_TEXTURE0"}, {}},
      {"reflection and refraction", With(blinn, {"REFLECTION", "REFRACTION"}), {"USE_TEXTURE0"}, {}},
      {"environment", With(blinn, {"ENVIRONMENT"}), {"USE_TEXTURE0"}, {}},
      {"environment with PBR", With(PBRBoth, {"ENVIRONMENT"}), PBRFragment, PBRTextures},
      {"PBR with tone map", PBRBoth, With(PBRFragment, {"TONEMAP_ACES_HILL"}), PBRTextures},
      {"unlit", {"CLIPPINGPLANE"}, {}, {}},
      {"unlit textured, colour clip, alpha cut-off", {"USE_TEXTURE", "USE_VERTEXCOLOR", "CLIPPINGPLANE"},
       {"USE_TEXTURE0", "USE_COLORCLIP", "USE_ALPHACUTOFF"}, {}},
      {"unlit normal map", {"USE_TEXTURE", "DISPLACEMENT", "NORMALMAP", "BUMP", "CLIPPINGPLANE"}, {"USE_TEXTURE0"}, {}},
      {"deferred", With(blinn, {"DEFERRED"}), {"USE_TEXTURE0"}, {}},
  };
  // One extra set per tone-mapping define, each on the Blinn-Phong base with that define added to
  // the fragment-only list and named "tone map " plus the define.
  for (const char* toneMap : GLSLToneMappingDefines)
    sets.push_back({std::string("tone map ") + toneMap, blinn, {"USE_TEXTURE0", toneMap}, {}});
  return sets;
}

}  // namespace

TEST(GLSLShadersOnTheDriver, EveryDefineSetCompilesAndLinks) {
  NV_REQUIRE_GL();
  // Link reports its own failures with ADD_FAILURE, which does not stop the test, so every set is
  // tried even after one fails.
  for (const TDefineSet& set : DefineSets()) {
    const GLuint program = Link(set);
    if (program) glDeleteProgram(program);
  }
  // Compile and link failures show only as statuses; this check catches any GL error raised by the
  // calls made along the way.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(GLSLShadersOnTheDriver, ShaderDataBlockMatchesTheHostRecord) {
  NV_REQUIRE_GL();
  // Index 1 is the "demo Blinn-Phong" set.
  const GLuint program = Link(DefineSets()[1]);
  // Without a program the block queries below have nothing to ask, so the test stops here.
  ASSERT_NE(program, 0u);
  const GLuint block = glGetUniformBlockIndex(program, "ShaderData");
  ASSERT_NE(block, GL_INVALID_INDEX);
  GLint size = 0;
  glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
  // The block's total size and the offsets below are the host side's values, checked against what
  // the driver lays out.
  EXPECT_EQ(size, 6352);
  struct TOffset {
    const char* Name;
    GLint Offset;
  } offsets[] = {{"_ViewDir", 224},
                 {"_ShadingModel", 236},
                 {"_Material[0]._Emissive", 240},
                 {"_Material[0]._ToneMapExp", 240 + 88},
                 {"_Material[0]._Displacement", 240 + 96},
                 {"_Material[0]._Texture[1]._Tiling", 240 + 144 + 32 + 16},
                 {"_Lights[0]._Position", 896 + 16},
                 {"_Lights[1]._Enabled", 896 + 144 + 140},
                 {"_LightsCount", 5504},
                 {"_FogColor", 5536},
                 {"_ClippingPlane", 5664},
                 {"_PassData[0]._ReflectionPower", 5680 + 640},
                 {"_PassData[0]._PBRAO", 5680 + 668}};
  // Names are looked up one at a time, so a missing or misplaced member is reported under its own
  // name; array members need their full indexed path, as written in the table.
  for (const auto& o : offsets) {
    const char* name = o.Name;
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(program, 1, &name, &index);
    // GL_INVALID_INDEX means the name is not an active uniform in the linked program.
    ASSERT_NE(index, GL_INVALID_INDEX) << o.Name;
    GLint offset = -1;
    glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &offset);
    EXPECT_EQ(offset, o.Offset) << o.Name;
  }
  glDeleteProgram(program);
}

TEST(GLSLShadersOnTheDriver, BuildersReadTheRealDriverStrings) {
  NV_REQUIRE_GL();
  auto fs = nvtest::MakeFragmentBuilder();
  EXPECT_FALSE(fs->Vendor().empty());
  EXPECT_FALSE(fs->Renderer().empty());
  ASSERT_FALSE(fs->Version().empty());
  // The version string's first word, upper-cased, must be a define; for example, "4.6.0 Build 31"
  // gives "4.6.0". When there is no space, find returns npos and substr keeps the whole string.
  EXPECT_TRUE(fs->Defined(GLSLUpperCase(fs->Version().substr(0, fs->Version().find(' ')))));
  EXPECT_GT(fs->Extensions()->Count(), 0);
  // Extension names are defined in upper case like the version; uniform buffer objects are the
  // extension the block test above depends on.
  EXPECT_TRUE(fs->Defined("GL_ARB_UNIFORM_BUFFER_OBJECT"));
}
