// The GLSL builders without OpenGL: a stand-in driver answers the driver queries. Exact text
// of the structural nodes, the literal forms, the platform defines, and which snippets the
// defines switch on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MaterialTestSupport.h"
#include "fmx/IntRect.h"
#include "fmx/Types2D.h"
#include "fmx/Types3D.h"
#include "rtl/Exceptions.h"

using namespace Norvale;
using nvtest::MakeFragmentBuilder;
using nvtest::MakeVertexBuilder;
using rtl::TValue;
using T = TNorvaleShaderNodeVariableType;

namespace {

// Fixture for the structural tests: each TEST_F body runs with FDriver already constructed, so
// every builder made inside the body is built while that driver object is in place.
class GLSLBuilder : public ::testing::Test {
 protected:
  nvtest::TFakeDriver FDriver;
};

// Plain substring test; an empty APart always counts as found, because find of an empty string
// returns 0.
bool Contains(const std::string& AText, const std::string& APart) { return AText.find(APart) != std::string::npos; }

}  // namespace

// --- Literals and declarations --------------------------------------------------------------

struct TLiteralCase {
  // Label streamed after a failed check, so the failing row can be identified.
  const char* Name;
  // Value handed to GLSLValueText.
  TValue Value;
  // Exact text GLSLValueText must return for Value.
  const char* Text;
};

// Rules for scalars: integers are printed as is. Doubles always keep a decimal point ("2.0"), and
// 1/3 gets 15 significant digits. Singles print their shortest form, so 0.1f gives "0.1". Compound
// values (points, vectors, colours, matrices) use exactly two decimals and round halves away from
// zero. 0.125 is exact in binary, so it becomes 0.13 and -0.125 becomes -0.13, not 0.12.
TEST(GLSLValueText, LiteralTable) {
  // TMatrix becomes a mat3 of 9 entries and TMatrix3D a mat4 of 16, listed in the order Create
  // received them.
  const TLiteralCase cases[] = {
      {"integer", TValue::From(42), "42"},
      {"negative integer", TValue::From(-7), "-7"},
      {"int64", TValue::From(std::int64_t{-9000000000}), "-9000000000"},
      {"true", TValue::From(true), "true"},
      {"false", TValue::From(false), "false"},
      {"double 2", TValue::From(2.0), "2.0"},
      {"double 0.5", TValue::From(0.5), "0.5"},
      {"double 0.1", TValue::From(0.1), "0.1"},
      {"double 1/3", TValue::From(1.0 / 3.0), "0.333333333333333"},
      {"single 0.1", TValue::From(0.1f), "0.1"},
      {"single 1", TValue::From(1.0f), "1.0"},
      {"single 0", TValue::From(0.0f), "0.0"},
      {"single 16777216", TValue::From(16777216.0f), "16777216.0"},
      {"TPoint", TValue::From(fmx::TPoint{3, -4}), "ivec2(3, -4)"},
      {"TPointF", TValue::From(fmx::TPointF{0.5f, 2.0f}), "vec2(0.50, 2.00)"},
      {"TPointF rounds half away", TValue::From(fmx::TPointF{0.125f, -0.125f}), "vec2(0.13, -0.13)"},
      {"TPoint3D", TValue::From(fmx::TPoint3D{1, 0, 0.25f}), "vec3(1.00, 0.00, 0.25)"},
      {"TVector3D", TValue::From(fmx::TVector3D{1, 2, 3, 4}), "vec4(1.00, 2.00, 3.00, 4.00)"},
      {"TAlphaColorF", TValue::From(fmx::TAlphaColorF{1, 0.5f, 0, 1}), "vec4(1.00, 0.50, 0.00, 1.00)"},
      {"TMatrix", TValue::From(fmx::TMatrix::Identity()), "mat3(1.00, 0.00, 0.00, 0.00, 1.00, 0.00, 0.00, 0.00, 1.00)"},
      {"TMatrix3D", TValue::From(fmx::TMatrix3D::Create(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)),
       "mat4(1.00, 2.00, 3.00, 4.00, 5.00, 6.00, 7.00, 8.00, 9.00, 10.00, 11.00, 12.00, 13.00, 14.00, 15.00, "
       "16.00)"},
  };
  // The case name is streamed so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(GLSLValueText(c.Value), c.Text) << c.Name;
}

// Values with no GLSL literal form throw rtl::Exception. The message starts with the wrapping
// prefix, and each whole message is compared exactly, including the bracketed suffix where one
// appears.
TEST(GLSLValueText, OtherKindsFailWithTheWrappedMessage) {
  struct TCase {
    TValue Value;
    const char* Message;
  } cases[] = {
      {TValue::From(std::string("x")), "failed to serialize constant value: invalid constant value type \"string\" [18]"},
      {TValue::From(fmx::TRectF{}), "failed to serialize constant value: invalid constant value type"},
      {TValue(), "failed to serialize constant value: invalid constant value type \"\" [0]"},
  };
  // Each case must throw. Reaching ADD_FAILURE means no exception was raised, and the expected
  // message is printed there.
  for (const auto& c : cases) {
    try {
      GLSLValueText(c.Value);
      ADD_FAILURE() << c.Message;
    } catch (const rtl::Exception& e) {
      // The full message is compared, not just its prefix.
      EXPECT_EQ(e.Message(), c.Message);
      // The error must be an ordinary exception, not an rtl::EAbort.
      EXPECT_FALSE(rtl::Is<rtl::EAbort>(&e));
    }
  }
}

// Trace of GLSLDeclarationText(variable, override, withType, withValue). With no value it gives
// "float x". The variable's own Value adds " = 2.0". A non-empty override replaces that stored
// value, giving 3.0. withType=false drops the type keyword, and withValue=false drops the
// initializer.
TEST(GLSLDeclarationText, TypesArraysStructsAndValues) {
  TNorvaleShaderNodeVariable v;
  v.Name = "x";
  v._Type = T::stFloat;
  EXPECT_EQ(GLSLDeclarationText(v, TValue(), true, true), "float x");
  v.Value = TValue::From(2.0f);
  EXPECT_EQ(GLSLDeclarationText(v, TValue(), true, true), "float x = 2.0");
  EXPECT_EQ(GLSLDeclarationText(v, TValue::From(3.0f), true, true), "float x = 3.0");
  EXPECT_EQ(GLSLDeclarationText(v, TValue::From(3.0f), false, true), "x = 3.0");
  EXPECT_EQ(GLSLDeclarationText(v, TValue::From(3.0f), true, false), "float x");
  // Reset the whole variable so the stored 2.0 and the name do not carry into the struct cases.
  v = {};
  v.Name = "s";
  v._Type = T::stStruct;
  // A struct with no members renders as an empty brace pair with no separator before it.
  EXPECT_EQ(GLSLDeclarationText(v, TValue(), true, true), "struct s{}");
  v._Type = T::stCustom;
  v.TypeName = "Light";
  v.IsArray = true;
  v.ArrayCount = 4;
  // Custom types print TypeName in place of a keyword, and arrays append "[ArrayCount]" after the
  // name.
  EXPECT_EQ(GLSLDeclarationText(v, TValue(), true, true), "Light s[4]");
  const char* keywords[] = {"int",   "float", "bool",  "bvec2", "bvec3", "bvec4",     "ivec2",       "ivec3",
                            "ivec4", "uvec2", "uvec3", "uvec4", "vec2",  "vec3",      "vec4",        "mat3",
                            "mat4",  "sampler2D", "samplerCube", "sampler3D", "struct"};
  // Enum values 1 to 21 map in order onto keywords[i - 1], so 1 is "int" and 21 is "struct". The
  // second argument is empty for every one of them.
  for (int i = 1; i <= 21; ++i)
    EXPECT_EQ(GLSLTypeText(static_cast<T>(i), ""), keywords[i - 1]);
  // The first value past the table must throw at serialization time.
  try {
    GLSLTypeText(static_cast<T>(22), "");
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to serialize variable type - invalid variable type");
  }
}

// --- Platform defines -----------------------------------------------------------------------

TEST(GLSLBuilderDefines, PlatformAndDriverDefines) {
  // The four texts are vendor, renderer, version and extensions, in that order, as the accessor
  // checks below show.
  nvtest::TFakeDriver driver({"Acme Graphics", "acme r9", "4.6.0 Build 31", "GL_ARB_one GL_ext_two "});
  auto fs = MakeFragmentBuilder();
  // The accessors return the driver texts unchanged; only the defines are upper-cased.
  EXPECT_EQ(fs->Vendor(), "Acme Graphics");
  EXPECT_EQ(fs->Renderer(), "acme r9");
  EXPECT_EQ(fs->Version(), "4.6.0 Build 31");
  // Defines come from several sources: the platform, the vendor and renderer upper-cased, the
  // version only up to its first space, and each extension upper-cased. The builder then adds its
  // fragment-stage defines.
  for (const char* define : {"LINUX", "ACME GRAPHICS", "ACME R9", "4.6.0", "GL_ARB_ONE", "GL_EXT_TWO",
                             "FRAGMENTSHADER", "VARYING_STRUCTS", "INOUTVARS", "USE_EMISSIVE"})
    EXPECT_TRUE(fs->Defined(define)) << define;
  // The full version text is not a define; only its part before the blank is.
  EXPECT_FALSE(fs->Defined("4.6.0 BUILD 31"));
  EXPECT_FALSE(fs->Defined("MSWINDOWS"));
  // The empty name is not defined here because vendor and renderer are both non-empty.
  EXPECT_FALSE(fs->Defined(""));
  ASSERT_NE(fs->Extensions(), nullptr);
  EXPECT_EQ(fs->Extensions()->Count(), 3);  // the trailing blank makes an empty entry
  auto vs = MakeVertexBuilder();
  // The vertex builder shares the platform and varying defines but has its own stage define.
  for (const char* define : {"LINUX", "VERTEXSHADER", "VARYING_STRUCTS", "INOUTVARS"}) EXPECT_TRUE(vs->Defined(define));
  // USE_EMISSIVE is added only by the fragment builder.
  EXPECT_FALSE(vs->Defined("USE_EMISSIVE"));
}

// Only ASCII letters are upper-cased. The bytes of "ü" and "ï" pass through unchanged, while "n",
// "c", "o" and the rest become capitals.
TEST(GLSLBuilderDefines, UpperCasingIsAsciiOnly) {
  nvtest::TFakeDriver driver({"ünïcode vendor", "r", "", ""});
  auto fs = MakeFragmentBuilder();
  EXPECT_TRUE(fs->Defined("üNïCODE VENDOR"));
}

TEST(GLSLBuilderDefines, EmptyDriverTextsAddNoVersionOrExtensionDefines) {
  nvtest::TFakeDriver driver({"", "", "", ""});
  auto fs = MakeFragmentBuilder();
  // Vendor and renderer add a define of the empty name; version and extensions add nothing.
  std::vector<std::string> names;
  // Defines() is iterated in insertion order. The empty vendor and the empty renderer give the
  // same name, which appears only once, so a repeated define is kept once.
  for (const auto& pair : fs->Defines()) names.push_back(pair.first);
  EXPECT_EQ(names, (std::vector<std::string>{"LINUX", "", "FRAGMENTSHADER", "VARYING_STRUCTS", "INOUTVARS",
                                             "USE_EMISSIVE"}));
  // An empty extensions text yields no entries, unlike the trailing blank above, which produced an
  // empty one.
  EXPECT_EQ(fs->Extensions()->Count(), 0);
}

// --- Structural nodes -----------------------------------------------------------------------

TEST_F(GLSLBuilder, ShaderDataBlockWithTheHostRecordsMembers) {
  // The fragment builder places the ShaderData block among the global uniforms when it is created.
  auto fs = MakeFragmentBuilder();
  auto* ubo = fs->Globals()->Uniforms()->FindNode<TNorvaleGLSLUBOShaderData>();
  ASSERT_NE(ubo, nullptr);
  // The first block of a builder gets binding 0, and the builder counts it.
  EXPECT_EQ(ubo->Binding(), 0);
  EXPECT_EQ(fs->NumberOfUBOs(), 1);
  // Format: a std140 layout header, members indented by two spaces, CRLF after every line, and a
  // blank line after the closing brace. Arrays print their fixed counts, such as 32 lights.
  EXPECT_EQ(ubo->ToString(),
            "layout (binding=0, std140) uniform ShaderData{\r\n"
            "  mat4 _ModelViewProjectionMatrix;\r\n"
            "  mat4 _ViewMatrix;\r\n"
            "  mat4 _ProjectionMatrix;\r\n"
            "  vec4 _TimeInfo;\r\n"
            "  vec4 _EyePos;\r\n"
            "  vec3 _ViewDir;\r\n"
            "  int _ShadingModel;\r\n"
            "  Material _Material[1];\r\n"
            "  Light _Lights[32];\r\n"
            "  int _LightsCount;\r\n"
            "  int _Options;\r\n"
            "  float _ShadingIntensity;\r\n"
            "  float _Brightness;\r\n"
            "  int _FogMode;\r\n"
            "  float _FogDensity;\r\n"
            "  float _FogStart;\r\n"
            "  float _FogEnd;\r\n"
            "  vec4 _FogColor;\r\n"
            "  vec4 _FrustumMin;\r\n"
            "  vec4 _FrustumMax;\r\n"
            "  vec4 _SceneMin;\r\n"
            "  vec4 _SceneMax;\r\n"
            "  vec4 _BoundaryMin;\r\n"
            "  vec4 _BoundaryMax;\r\n"
            "  vec4 _ViewSize;\r\n"
            "  vec4 _ClippingPlane;\r\n"
            "  PassData _PassData[1];\r\n"
            "};\r\n\r\n");
  // A second block of the same builder takes the next binding.
  rtl::TOwned<TNorvaleGLSLUBO> second(rtl::Create<TNorvaleGLSLUBO>(static_cast<TNorvaleNodeBuilder*>(fs.get())));
  // Bindings follow creation order on the same builder: the first block got 0, this one gets 1.
  EXPECT_EQ(second->Binding(), 1);
}

// Struct types live in the Types list of the globals. Each renders as "struct Name{", two-space
// members, "};" and a blank line.
TEST_F(GLSLBuilder, StructDeclarations) {
  auto fs = MakeFragmentBuilder();
  auto* texture = fs->Globals()->Types()->FindNode<TNorvaleGLSLTextureType>();
  ASSERT_NE(texture, nullptr);
  // Texture is the full expected text; the other structs are checked only by fragments.
  EXPECT_EQ(texture->ToString(), "struct Texture{\r\n  vec4 _Feature;\r\n  vec2 _Tiling;\r\n};\r\n\r\n");
  const std::string material = fs->Globals()->Types()->FindNode<TNorvaleGLSLMaterialType>()->ToString();
  EXPECT_TRUE(Contains(material, "  vec2 _AlphaCutoff;\r\n  float _ToneMapExp;\r\n  vec4 _Displacement;\r\n"));
  // Material ends with an array of 16 Texture structs, so Texture must be declared before
  // Material.
  EXPECT_TRUE(Contains(material, "  int _PoolTextures;\r\n  Texture _Texture[16];\r\n};"));
  const std::string passData = fs->Globals()->Types()->FindNode<TNorvaleGLSLPassDataType>()->ToString();
  EXPECT_TRUE(Contains(passData, "struct PassData{\r\n  mat4 _ShadowMapMatrix[8];\r\n"));
  EXPECT_TRUE(Contains(passData, "  int _ParallaxLevels;\r\n"));
  const std::string light = fs->Globals()->Types()->FindNode<TNorvaleGLSLLightType>()->ToString();
  EXPECT_TRUE(Contains(light, "struct Light{\r\n  int _LightType;\r\n  vec4 _Position;\r\n"));
  EXPECT_TRUE(Contains(light, "  float _Intensity;\r\n  int _Enabled;\r\n};\r\n\r\n"));
}

// A layout location node needs a variable before it can render. Kind and index are read only when
// ToString runs.
TEST_F(GLSLBuilder, LayoutLocations) {
  auto fs = MakeFragmentBuilder();
  rtl::TOwned<TNorvaleGLSLLayoutLocation> location(
      rtl::Create<TNorvaleGLSLLayoutLocation>(static_cast<TNorvaleNodeBuilder*>(fs.get())));
  try {
    // With no variable set, rendering throws instead of returning partial text.
    location->ToString();
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "layout location, missing variable declaration");
  }
  location->SetVariable(TNorvaleGLSLVariable::Build(fs.get(), "o_Albedo", T::stVec4));
  location->SetKind(TNorvaleGLSLLayoutKind::LayoutOutput);
  // The output kind with the default index renders as location 0 with the "out" qualifier.
  EXPECT_EQ(location->ToString(), "layout (location = 0) out vec4 o_Albedo;\r\n\r\n");
  location->SetKind(TNorvaleGLSLLayoutKind::LayoutInput);
  location->SetIndex(3);
  EXPECT_EQ(location->ToString(), "layout (location = 3) in vec4 o_Albedo;\r\n\r\n");
  // Without the layout flag, the "layout (...)" prefix is dropped but the in/out qualifier stays.
  location->SetIsLayout(false);
  EXPECT_EQ(location->ToString(), "in vec4 o_Albedo;\r\n\r\n");
  // An out-of-range kind is accepted by SetKind; only ToString rejects it.
  location->SetKind(static_cast<TNorvaleGLSLLayoutKind>(2));
  try {
    location->ToString();
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "invalid kind of layout location");
  }
}

// A default fragment builder declares outputs 0 to 4 only. DEFERRED adds locations 5 to 7, and
// DEPRECATED removes every output even while DEFERRED is still on.
TEST_F(GLSLBuilder, FragmentOutputsFollowDeferredAndDeprecated) {
  auto fs = MakeFragmentBuilder();
  auto text = fs->ToString();
  const char* outputs[] = {"layout (location = 0) out vec4 o_Albedo;\r\n\r\n",
                           "layout (location = 1) out float o_Alpha;\r\n\r\n",
                           "layout (location = 2) out vec4 o_Position;\r\n\r\n",
                           "layout (location = 3) out vec3 o_Normals;\r\n\r\n",
                           "layout (location = 4) out vec3 o_Emissive;\r\n\r\n",
                           "layout (location = 5) out vec4 o_Components;\r\n\r\n",
                           "layout (location = 6) out vec3 o_Ambient;\r\n\r\n",
                           "layout (location = 7) out vec3 o_Specular;\r\n\r\n"};
  // The text must contain the output exactly when its index is below 5.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Contains(text, outputs[i]), i < 5) << i;
  // After the functions.
  EXPECT_LT(text.find("void SurfaceShader(inout TLocals DATA)"), text.find(outputs[0]));
  // Defines are read at render time, so the same builder renders new text after each AddDefine.
  fs->AddDefine("DEFERRED");
  text = fs->ToString();
  for (const char* output : outputs) EXPECT_TRUE(Contains(text, output)) << output;
  fs->AddDefine("DEPRECATED");
  text = fs->ToString();
  for (const char* output : outputs) EXPECT_FALSE(Contains(text, output)) << output;
}

// The varying node reads the builder's current defines each time it renders. The struct form wraps
// the members in TVaryingStruct and declares one "out ... vars" instance. CLIPPINGPLANE adds
// v_ClipDistance as the last member.
TEST_F(GLSLBuilder, VaryingBlockWithAndWithoutStructs) {
  auto vs = MakeVertexBuilder();
  auto* varying = vs->Globals()->Varying()->FindNode<TNorvaleGLSLInOutNode>();
  ASSERT_NE(varying, nullptr);
  vs->AddDefine("CLIPPINGPLANE");
  EXPECT_EQ(varying->ToString(),
            "struct TVaryingStruct{\r\n"
            "  vec4 v_VertPos;\r\n"
            "  vec3 v_TransfVertPos;\r\n"
            "  vec4 v_WorldViewProjVertPos;\r\n"
            "  vec2 v_TexCoord0;\r\n"
            "  vec4 v_Color0;\r\n"
            "  mat3 v_TBN;\r\n"
            "  mat3 v_TBN_UT;\r\n"
            "  mat4 v_ModelMatrix;\r\n"
            "  float v_ClipDistance;\r\n"
            "};\r\n"
            "out TVaryingStruct vars;\r\n");
  // Without VARYING_STRUCTS each member becomes its own "out" line. USE_TEXCOORD1 inserts
  // v_TexCoord1 after v_TexCoord0, and USE_POINTSPRITE appends v_ViewDir. The list here has no
  // v_ModelMatrix line.
  vs->RemoveDefine("VARYING_STRUCTS");
  vs->AddDefine("USE_TEXCOORD1");
  vs->AddDefine("USE_POINTSPRITE");
  EXPECT_EQ(varying->ToString(),
            "out vec4 v_VertPos;\r\n"
            "out vec3 v_TransfVertPos;\r\n"
            "out vec4 v_WorldViewProjVertPos;\r\n"
            "out vec2 v_TexCoord0;\r\n"
            "out vec2 v_TexCoord1;\r\n"
            "out vec4 v_Color0;\r\n"
            "out mat3 v_TBN;\r\n"
            "out mat3 v_TBN_UT;\r\n"
            "out float v_ClipDistance;\r\n"
            "out vec3 v_ViewDir;\r\n");
  // Without INOUTVARS the older "varying" qualifier replaces in/out.
  vs->RemoveDefine("INOUTVARS");
  EXPECT_TRUE(Contains(varying->ToString(), "varying vec4 v_VertPos;\r\n"));
  auto fs = MakeFragmentBuilder();
  // The fragment builder's block of the same shape declares its instance with "in".
  EXPECT_TRUE(Contains(fs->ToString(), "};\r\nin TVaryingStruct vars;\r\n"));
  // An invalid mode value only matters once INOUTVARS is back on, since that path is the one that
  // chooses between in and out.
  varying->SetMode(static_cast<TNorvaleGLSLInOutMode>(2));
  vs->AddDefine("INOUTVARS");
  try {
    varying->ToString();
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "invalid output/input indicator");
  }
}

// Attributes use "in" while INOUTVARS is defined and "attribute" once it is removed.
TEST_F(GLSLBuilder, AttributesPrefixFollowsInOutVars) {
  auto vs = MakeVertexBuilder();
  auto* attributes = vs->Globals()->Attributes()->FindNode<TNorvaleGLSLAttributesNode>();
  ASSERT_NE(attributes, nullptr);
  const std::string text = attributes->ToString();
  // The first 44 characters cover the first two lines and the start of the third, so both the
  // order and the CRLF endings are checked.
  EXPECT_EQ(text.substr(0, 44), "in vec3 a_Position;\r\nin vec3 a_Normal;\r\nin v");
  EXPECT_TRUE(Contains(text, "in vec3 a_Tangent;\r\nin mat4 a_ModelMatrix;\r\n\r\n"));
  vs->RemoveDefine("INOUTVARS");
  EXPECT_TRUE(Contains(attributes->ToString(), "attribute vec2 a_TexCoord0;\r\n"));
}

// The fragment locals node writes initial values into LOCALS. Its default set is the five lines
// below, and LIGHTING, SHADOW and DEFERRED each add or change lines.
TEST_F(GLSLBuilder, LocalsLinesOfTheFragmentStage) {
  auto fs = MakeFragmentBuilder();
  auto* locals = fs->EntryPoint()->FindNode<TNorvaleGLSLLightingLocalsNode>();
  ASSERT_NE(locals, nullptr);
  EXPECT_EQ(locals->ToString(),
            "  LOCALS.Emissive = vec3(0.00, 0.00, 0.00);\r\n"
            "  LOCALS.BaseColor = vec4(1.00, 1.00, 1.00, 1.00);\r\n"
            "  LOCALS.SumColor = vec3(1.00, 1.00, 1.00);\r\n"
            "  LOCALS.Alpha = 1.0;\r\n"
            "  LOCALS.BumpSum = vec2(1.00, 1.00);\r\n");
  // LIGHTING with SHADOW adds attenuation, ambient, specular and shadow accumulators, all starting
  // at zero except Attenuation.
  fs->AddDefine("LIGHTING");
  fs->AddDefine("SHADOW");
  const std::string lit = locals->ToString();
  EXPECT_TRUE(Contains(lit, "  LOCALS.Attenuation = 1.0;\r\n  LOCALS.SceneAttenuation = 0.0;\r\n"
                            "  LOCALS.Ambient = vec3(0.00, 0.00, 0.00);\r\n"));
  EXPECT_TRUE(Contains(lit, "  LOCALS.SpecularColor = vec3(0.00, 0.00, 0.00);\r\n"));
  EXPECT_TRUE(Contains(lit, "  LOCALS.ShadowSum = 0.0;\r\n"));
  // Under DEFERRED, Ambient starts at white instead of black, and Diffuse and Specular are added.
  fs->AddDefine("DEFERRED");
  const std::string deferred = locals->ToString();
  EXPECT_TRUE(Contains(deferred, "  LOCALS.Ambient = vec3(1.00, 1.00, 1.00);\r\n"
                                 "  LOCALS.Diffuse = vec3(1.00, 1.00, 1.00);\r\n"
                                 "  LOCALS.Specular = vec3(1.00, 1.00, 1.00);\r\n"
                                 "  LOCALS.Emissive = vec3(0.00, 0.00, 0.00);\r\n"));
  // The vertex locals have no values.
  auto vs = MakeVertexBuilder();
  // The vertex locals node renders nothing.
  EXPECT_EQ(vs->EntryPoint()->FindNode<TNorvaleGLSLVertexShaderLocalsNode>()->ToString(), "");
}

// The vertex text starts with the version line and two blank lines. It then holds types,
// attributes, the uniform block, varyings, helper functions, VertexShader and main, in that order,
// and ends with the closing brace of main.
TEST_F(GLSLBuilder, VertexTextLayout) {
  auto vs = MakeVertexBuilder();
  const std::string text = vs->ToString();
  EXPECT_EQ(text.substr(0, 18), "#version 430\r\n\r\n\r\n");
  std::size_t at = 0;
  for (const char* part : {"struct Light{", "struct Texture{", "struct Material{", "struct PassData{", "struct TLocals{",
                           "in vec3 a_Position;", "layout (binding=0, std140) uniform ShaderData{",
                           "struct TVaryingStruct{", "out TVaryingStruct vars;", "vec4 TransformModel(",
                           "vec3 linearTosRGB(", "void VertexShader(inout TLocals DATA){", "void main(){\r\n",
                           "  TLocals LOCALS;\r\n", "  LOCALS.Position = vec4(a_Position, 1.0);",
                           "  VertexShader(LOCALS);", "  gl_Position = LOCALS.WorldViewProjVertPos;"}) {
    // Each search starts where the previous part was found, so the parts must appear in list
    // order.
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found;
  }
  EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
  // No bare CR or LF may appear anywhere in the text.
  EXPECT_TRUE(nvtest::OnlyCRLF(text));
}

TEST_F(GLSLBuilder, FragmentMainWithOnlyTheBuildersDefines) {
  auto fs = MakeFragmentBuilder();
  const std::string text = fs->ToString();
  // Only the text from main onwards is checked, so matches inside helper functions do not count.
  const std::string main = text.substr(text.find("void main(){"));
  // With only the builder's own defines, main has no clipping constant and no lights loop.
  EXPECT_FALSE(Contains(main, "c_ClipPlaneFlag"));
  EXPECT_FALSE(Contains(main, "for("));
  for (const char* part : {"  LOCALS.Emissive = _Material[0]._Emissive.rgb * _Material[0]._Emissive.a;",
                           "  LOCALS.TransfVertPos = vars.v_TransfVertPos.xyz;", "  LOCALS.Normal = vars.v_TBN[2];",
                           "  LOCALS.FragViewDir = normalize(", "  LOCALS.BaseColor = _Material[0]._Diffuse;",
                           "  SurfaceShader(LOCALS);", "  LOCALS.SumColor = (_Material[0]._Emissive.rgb",
                           "  LOCALS.SumColor *= _Brightness;", "  o_Albedo = vec4(LOCALS.SumColor, LOCALS.Alpha);",
                           "  o_Albedo = mix(o_Albedo, _FogColor", "c_IsTranslucent"})
    EXPECT_TRUE(Contains(main, part)) << part;
  fs->AddDefine("CLIPPINGPLANE");
  // CLIPPINGPLANE puts the clipping flag constant directly after the LOCALS declaration.
  EXPECT_TRUE(Contains(fs->ToString(), "void main(){\r\n  TLocals LOCALS;\r\n  const int c_ClipPlaneFlag = 0x01;\r\n"));
}

// The per-light loop appears only with LIGHTING and disappears again under DEFERRED, which also
// removes every per-light read.
TEST_F(GLSLBuilder, LightsLoopOnlyWithLightingAndWithoutDeferred) {
  auto fs = MakeFragmentBuilder();
  const std::string loop = "  for(int i = 0; i < _LightsCount; i++){\r\n";
  EXPECT_FALSE(Contains(fs->ToString(), loop));
  fs->AddDefine("LIGHTING");
  const std::string text = fs->ToString();
  ASSERT_TRUE(Contains(text, loop));
  EXPECT_TRUE(Contains(text, "    LOCALS.LightType = _Lights[i]._LightType;\r\n"));
  EXPECT_TRUE(Contains(text, "    LOCALS.Diffuse += _Lights[i]._Diffuse.rgb * _Lights[i]._Intensity * LOCALS.Shading.x;"));
  EXPECT_TRUE(Contains(text, "\r\n\r\n  }\r\n"));
  fs->AddDefine("DEFERRED");
  EXPECT_FALSE(Contains(fs->ToString(), "for("));
  EXPECT_FALSE(Contains(fs->ToString(), "_Lights[i]"));
}

// The lights loop node links to another node when it is constructed. With the uniforms cleared
// that link cannot be made, so creation itself throws.
TEST_F(GLSLBuilder, LightsLoopNeedsLightsCount) {
  auto fs = MakeFragmentBuilder();
  fs->Globals()->ClearUniforms();
  try {
    rtl::Create<TNorvaleGLSLLightsLoopNode>(static_cast<TNorvaleNodeBuilder*>(fs.get()));
    ADD_FAILURE();
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "failed to create reference to different node - owner node not assigned");
  }
}

// PHONG takes precedence over BLINNPHONG once both are defined. After that, only the Phong
// function is declared and called.
TEST_F(GLSLBuilder, PhongWinsOverBlinnPhong) {
  auto fs = MakeFragmentBuilder();
  fs->AddDefine("LIGHTING");
  fs->AddDefine("BLINNPHONG");
  std::string text = fs->ToString();
  EXPECT_TRUE(Contains(text, "float lightComputeSpecular(vec3"));
  EXPECT_TRUE(Contains(text, "LOCALS.Shading.y = lightComputeSpecular(LOCALS.Normal"));
  fs->AddDefine("PHONG");
  text = fs->ToString();
  EXPECT_TRUE(Contains(text, "float lightComputeSpecularPhong(vec3"));
  EXPECT_TRUE(Contains(text, "LOCALS.Shading.y = lightComputeSpecularPhong(LOCALS.Normal"));
  // This pattern would also match inside the Phong name only if "(" followed "Specular", so its
  // absence shows the Blinn-Phong function is gone.
  EXPECT_FALSE(Contains(text, "lightComputeSpecular("));
}

// The tone-mapping forms have a fixed precedence that does not depend on the order they were
// added. Under PBR with LIGHTING, the surface shader's tone-map line is empty and the call moves
// into the merged colour node.
TEST_F(GLSLBuilder, FirstToneMappingDefineWinsAndPBRMovesItIntoTheMergedColour) {
  auto fs = MakeFragmentBuilder();
  fs->AddDefine("TONEMAP_FILMIC");
  fs->AddDefine("TONEMAP_REINHARD");  // earlier in the order
  std::string text = fs->ToString();
  // Only the winning form's body is emitted; the other form's line is absent.
  EXPECT_TRUE(Contains(text, "  float l_Exposure = p_Exposure * 1.5;"));
  EXPECT_FALSE(Contains(text, "6.2 * l_Color"));
  auto* surfaceToneMap = fs->SurfaceShader()->FindNode<TNorvaleGLSLTonemappingNode>();
  ASSERT_NE(surfaceToneMap, nullptr);
  // Without PBR the surface shader applies toneMap with the material's exposure.
  EXPECT_EQ(surfaceToneMap->ToString(), "  LOCALS.SumColor = toneMap(LOCALS.SumColor, _Material[0]._ToneMapExp);\r\n");
  fs->AddDefine("PBR");
  fs->AddDefine("LIGHTING");
  EXPECT_EQ(surfaceToneMap->ToString(), "");
  const std::string merged = fs->SurfaceShader()->FindNode<TNorvaleGLSLMergedColorOutputNode>()->ToString();
  EXPECT_TRUE(Contains(merged, "  LOCALS.SumColor = toneMap(LOCALS.SumColor, _Material[0]._ToneMapExp);"));
  // Under PBR the merged node tone-maps SumColor without a separate linearTosRGB on it.
  EXPECT_FALSE(Contains(merged, "linearTosRGB(LOCALS.SumColor)"));
  // The first four forms end in linearTosRGB under PBR.
  fs->AddDefine("TONEMAP_EXPOSURE");
  EXPECT_TRUE(Contains(fs->ToString(), "  p_Color *= p_Exposure;\r\n  return linearTosRGB(p_Color);\r\n"));
}

// With BUMP and NORMALMAP but no LIGHTING, no normal is computed. The normals output takes the
// third column of the interpolated TBN instead, and LIGHTING switches it to LOCALS.Normal.
TEST_F(GLSLBuilder, BumpWithoutLightingWritesTheInterpolatedNormal) {
  auto fs = MakeFragmentBuilder();
  fs->AddDefine("BUMP");
  fs->AddDefine("NORMALMAP");
  const std::string text = fs->ToString();
  EXPECT_FALSE(Contains(text, "LOCALS.Normal ="));
  EXPECT_FALSE(Contains(text, "LOCALS.Normal.xyz"));
  EXPECT_TRUE(Contains(text, "    o_Normals = vars.v_TBN[2].xyz;"));
  fs->AddDefine("LIGHTING");
  EXPECT_TRUE(Contains(fs->ToString(), "    o_Normals = LOCALS.Normal.xyz;"));
}

// Without VARYING_STRUCTS there is no "vars." prefix, GetLightDir takes a light index and reads
// _Lights[p_Index], and fog is written to gl_FragColor. With structs, the call passes the light
// struct and the struct member instead.
TEST_F(GLSLBuilder, PlainFormNamesVaryingsAndPassesLightIndices) {
  auto fs = MakeFragmentBuilder();
  fs->AddDefine("LIGHTING");
  fs->RemoveDefine("VARYING_STRUCTS");
  const std::string text = fs->ToString();
  EXPECT_FALSE(Contains(text, "vars."));
  EXPECT_TRUE(Contains(text, "float GetLightDir(in int p_Index, in vec3 p_TransVertPos"));
  EXPECT_TRUE(Contains(text, "_Lights[p_Index]._LightType == 0"));
  EXPECT_TRUE(Contains(text, "    LOCALS.LightDist = GetLightDir(i, v_TransfVertPos, LOCALS.LightDir, LOCALS.LightVec);"));
  EXPECT_TRUE(Contains(text, "  gl_FragColor = mix(gl_FragColor, _FogColor"));
  fs->AddDefine("VARYING_STRUCTS");
  EXPECT_TRUE(Contains(fs->ToString(), "GetLightDir(_Lights[i], vars.v_TransfVertPos"));
}

// DEPRECATED writes gl_FragColor, samples with texture2D, and omits 3D lookups, the numbered
// outputs and the translucency constant.
TEST_F(GLSLBuilder, DeprecatedFormsWriteFragColor) {
  auto fs = MakeFragmentBuilder();
  fs->AddDefine("DEPRECATED");
  fs->AddDefine("USE_TEXTURE");
  const std::string text = fs->ToString();
  EXPECT_TRUE(Contains(text, "  gl_FragColor = vec4(LOCALS.SumColor, LOCALS.Alpha);"));
  EXPECT_TRUE(Contains(text, "return texture2D(p_Sampler, p_TexCoord);"));
  EXPECT_FALSE(Contains(text, "tex3D"));
  EXPECT_FALSE(Contains(text, "o_Albedo"));
  EXPECT_FALSE(Contains(text, "c_IsTranslucent"));
}

// One texture uniform form: kind, unsigned flag and the exact expected text.
struct TUniformCase {
  TNorvaleTextureKind Kind;
  bool Unsigned;
  const char* Text;
};

// Each fresh node, owned by TOwned and not added to the tree, gets the id Texture0. Sampler forms
// end in CRLF, while image forms carry an rgba8 layout and no line ending. The unsigned flag
// switches to the usampler or uimage types.
TEST_F(GLSLBuilder, TextureUniformForms) {
  auto fs = MakeFragmentBuilder();
  using K = TNorvaleTextureKind;
  const TUniformCase cases[] = {
      {K::Texture2D, false, "uniform sampler2D _Texture0;\r\n"},
      {K::Texture3D, false, "uniform sampler3D _Texture0;\r\n"},
      {K::Texture3D, true, "uniform usampler3D _Texture0;\r\n"},
      {K::CubeMap, false, "uniform samplerCube _Texture0;\r\n"},
      {K::ImageTexture3D, false, "layout(rgba8) uniform image3D _Texture0;"},
      {K::ImageTexture3D, true, "layout(rgba8) uniform uimage3D _Texture0;"},
      {K::Array2D, false, "uniform sampler2DArray _Texture0;\r\n"},
  };
  for (const auto& c : cases) {
    rtl::TOwned<TNorvaleGLSLTextureUniformNode> node(
        rtl::Create<TNorvaleGLSLTextureUniformNode>(static_cast<TNorvaleNodeBuilder*>(fs.get())));
    EXPECT_EQ(node->Id(), "Texture0");
    node->SetTextureKind(c.Kind);
    node->SetIsUnsigned(c.Unsigned);
    EXPECT_EQ(node->ToString(), c.Text);
  }
  // A node added to the textures list renders as "_" plus its id, with the array suffix kept
  // verbatim, and appears just before the ShaderData block.
  auto* textures = fs->Globals()->Uniforms()->Textures();
  auto* pool = rtl::Create<TNorvaleGLSLTextureUniformNode>(static_cast<TNorvaleNodeBuilder*>(fs.get()));
  pool->SetId("PoolTexture[3]");
  textures->Add(pool);
  EXPECT_TRUE(Contains(fs->ToString(), "uniform sampler2D _PoolTexture[3];\r\nlayout (binding=0, std140) uniform"));
}

// Defines accumulate, so each step checks both builders with every earlier define still on. ASSERT
// stops at the first define that produces a bare line ending, and that define's name is printed.
// The plain varying form is checked last.
TEST_F(GLSLBuilder, EveryLineEndsInCRLFUnderEveryDefine) {
  const char* defines[] = {"LIGHTING", "USE_SPECULAR", "USE_TEXTURE", "USE_TEXTURE0", "DISPLACEMENT", "NORMALMAP",
                           "BUMP", "SPECULARMAP", "POM", "POM_DISCARD", "PBR", "PBR_TEX", "PBR_TEX_ALBEDO",
                           "PBR_TEX_METALLIC", "PBR_TEX_ROUGHNESS", "PBR_TEX_AO", "PBR_TEX_EMISSIVE",
                           "USE_VERTEXCOLOR", "USE_COLORCLIP", "USE_ALPHACUTOFF", "TONEMAP_UNCHARTED2", "SHADOW",
                           "SHADOWMAPPING", "REFLECTION", "REFRACTION", "ENVIRONMENT", "CLIPPINGPLANE", "PHONG",
                           "USE_TEXTURE_ATLAS", "USE_POINTSPRITE", "PACKED_NORMAL", "USE_TEXCOORD1", "DEFERRED"};
  auto vs = MakeVertexBuilder();
  auto fs = MakeFragmentBuilder();
  for (const char* define : defines) {
    vs->AddDefine(define);
    fs->AddDefine(define);
    ASSERT_TRUE(nvtest::OnlyCRLF(vs->ToString())) << define;
    ASSERT_TRUE(nvtest::OnlyCRLF(fs->ToString())) << define;
  }
  vs->RemoveDefine("VARYING_STRUCTS");
  fs->RemoveDefine("VARYING_STRUCTS");
  EXPECT_TRUE(nvtest::OnlyCRLF(vs->ToString()));
  EXPECT_TRUE(nvtest::OnlyCRLF(fs->ToString()));
}

TEST_F(GLSLBuilder, DriverDefaultQueryAnswersEmptyWithoutACurrentContextOnThisThread) {
  // Another thread has no current context: the default query must not reach the driver.
  Norvale::SetGLSLDriverQuery(nullptr);
  // Non-empty starting texts prove the query overwrote every field.
  TNorvaleGLSLDriverInfo info{"x", "x", "x", "x"};
  // join finishes before the checks read info, so the lambda's writes through the captured
  // reference are complete.
  std::thread([&info] { info = QueryGLSLDriverInfo(); }).join();
  EXPECT_EQ(info.Vendor, "");
  EXPECT_EQ(info.Renderer, "");
  EXPECT_EQ(info.Version, "");
  EXPECT_EQ(info.Extensions, "");
}
