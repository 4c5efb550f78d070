// Shader programs through the engine context: uniform blocks at their binding points, the
// variable table, link failures, the process-wide program cache and its stage tracking, the
// uniform setters (arrays of records included) and drawing with a linked program. Off-screen
// texture contexts of 32x32 pixels, checked through read-back pixels and glGetUniform.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "GLEnvironment.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Context3D.h"
#include "fmx/Shaders.h"
#include "rtl/Log.h"

using namespace Norvale;
using K = fmx::TContextShaderVariableKind;

namespace {

// Side length of every test target; the texture size, the read-back pitch and the pixel indexing
// in `At` all depend on it and must agree.
constexpr int Size = 32;

// A texture context with its texture (the context is freed first).
class TTestContext {
 public:
  // The texture needs its size and render-target style before `CreateFromTexture`, because the
  // context is built on that texture.
  TTestContext() {
    FTexture.SetSize(Size, Size);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  }
  // Forwards to the owned context, so tests write `ctx->Method(...)` as if holding the engine
  // context directly.
  TNorvaleContext* operator->() const { return FContext.get(); }

  // The frame, rows top-down, as 0xAARRGGBB.
  std::vector<std::uint32_t> ReadBack() {
    // Zero-filled 32*32 = 1024 words, so any pixel the copy does not write reads back as 0.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(Size) * Size, 0);
    // Row pitch is Size*4 = 128 bytes: four bytes per pixel, rows packed without padding.
    FContext->CopyToBits(pixels.data(), Size * 4, fmx::TRect::Create(0, 0, Size, Size));
    return pixels;
  }

 private:
  // Members are destroyed in reverse order of declaration, so FContext is freed before the texture
  // it renders into.
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
};

using TShader = rtl::TOwned<fmx::TContextShader>;

// A stage of the given engine stage kind with its GLSL source and declared variables; the
// context compiles it on first use.
TShader MakeShader(TContextShaderKindEx AKind, const std::string& ASource, fmx::TContextShaderVariables AVariables = {}) {
  // A geometry stage also lands on the PixelShader base kind here; only the extended ordinal set
  // below records that it is a geometry stage.
  const auto kind = AKind == TContextShaderKindEx::VertexShader ? fmx::TContextShaderKind::VertexShader
                                                                : fmx::TContextShaderKind::PixelShader;
  TShader shader(fmx::TContextShader::Create(
      kind, "ShaderProgramTest",
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, ASource, std::move(AVariables))}));
  shader->SetKindOrdinal(static_cast<rtl::Byte>(AKind));
  return shader;
}

TShader MakeVS(const std::string& ASource, fmx::TContextShaderVariables AVariables = {}) {
  return MakeShader(TContextShaderKindEx::VertexShader, ASource, std::move(AVariables));
}
TShader MakePS(const std::string& ASource, fmx::TContextShaderVariables AVariables = {}) {
  return MakeShader(TContextShaderKindEx::PixelShader, ASource, std::move(AVariables));
}

// Each variable gets index 0 and the given size; tests pass 0 for textures and array lengths for
// arrays.
fmx::TContextShaderVariable Var(const std::string& AName, K AKind, rtl::Integer ASize = 1) {
  return fmx::TContextShaderVariable::Create(AName, AKind, 0, ASize);
}

// SetShaders takes the stages in the order vertex, geometry, two further slots, pixel; the two
// middle slots are always null in these tests.
void Activate(TTestContext& AContext, fmx::TContextShader* AVS, fmx::TContextShader* APS,
              fmx::TContextShader* AGS = nullptr) {
  AContext->SetShaders(AVS, AGS, nullptr, nullptr, APS);
}

const char* const PositionVS =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, 1.0); }\n";
const char* const WhitePS =
    "#version 430\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = vec4(1.0); }\n";
const char* const PassThroughGS =
    "#version 430\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "void main() {\n"
    "  for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); }\n"
    "  EndPrimitive();\n"
    "}\n";

// A triangle over the whole target.
struct TPositionVertex {
  float X, Y, Z;
};
// Corners (-1,-1), (3,-1) and (-1,3) make a triangle whose long edge x+y=2 passes through (1,1),
// so it covers the whole clip square with one primitive.
const TPositionVertex FullScreen[3] = {{-1, -1, 0}, {3, -1, 0}, {-1, 3, 0}};
// A single position element at byte offset 0, matching the three floats of TPositionVertex.
const fmx::TVertexDeclaration PositionDeclaration = {{fmx::TVertexFormat::Vertex, 0}};

void DrawFullScreen(TTestContext& AContext) {
  AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FullScreen, nullptr, PositionDeclaration,
                           sizeof(TPositionVertex), 3, 2, 0);
}

std::uint32_t At(const std::vector<std::uint32_t>& APixels, int AX, int AY) {
  // Row-major index y*Size+x; the centre (16,16) is element 528.
  return APixels[static_cast<std::size_t>(AY) * Size + AX];
}

// Channels within one step of rounding.
void ExpectColor(std::uint32_t AActual, std::uint32_t AExpected) {
  // Compares the four bytes at shifts 0, 8, 16 and 24 separately; for example 0x7F against 0x80
  // passes, 0x7E against 0x80 fails.
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = static_cast<int>((AActual >> shift) & 0xFF), e = static_cast<int>((AExpected >> shift) & 0xFF);
    EXPECT_LE(std::abs(a - e), 1) << std::hex << "0x" << AActual << " vs 0x" << AExpected;
  }
}

// Dereferences the current program unchecked, so callers assert that a program is current before
// any uniform lookup.
GLuint CurrentProg() { return static_cast<GLuint>(TNorvaleContext::GetCurrentProgram()->Prog()); }

std::vector<float> UniformFloats(const char* AGLSLName, int ACount) {
  // Sixteen floats is enough for a mat4, the largest value read back; the -99 fill makes a missing
  // location show up in the comparison instead of reading garbage. The result is then cut to
  // ACount.
  std::vector<float> values(16, -99.0f);
  const GLint location = glGetUniformLocation(CurrentProg(), AGLSLName);
  EXPECT_GE(location, 0) << AGLSLName;
  if (location >= 0) glGetUniformfv(CurrentProg(), location, values.data());
  values.resize(static_cast<std::size_t>(ACount));
  return values;
}

GLint UniformInt(const char* AGLSLName) {
  // A -99 sentinel stays in place when the location lookup fails, so the value comparison fails as
  // well as the location check.
  GLint value = -99;
  const GLint location = glGetUniformLocation(CurrentProg(), AGLSLName);
  EXPECT_GE(location, 0) << AGLSLName;
  if (location >= 0) glGetUniformiv(CurrentProg(), location, &value);
  return value;
}

class ShaderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    // Drains any GL errors left by earlier tests, so each `glGetError` check below sees only
    // errors from its own test.
    while (glGetError() != GL_NO_ERROR) {
    }
  }
};

// Sets TNorvaleContext::DesignTime for one scope.
struct TDesignTime {
  // Like TRunTime, but sets DesignTime to any given value for the scope and restores the old value
  // on destruction.
  explicit TDesignTime(bool AValue) : FOld(TNorvaleContext::DesignTime) { TNorvaleContext::DesignTime = AValue; }
  ~TDesignTime() { TNorvaleContext::DesignTime = FOld; }
  TDesignTime(const TDesignTime&) = delete;
  TDesignTime& operator=(const TDesignTime&) = delete;
  bool FOld;
};

}  // namespace

// Two std140 blocks: each at the binding point of its place in the registry, the second with
// a vec4 after a float (offset 16), both reaching the pixels.
TEST_F(ShaderProgram, Std140BlocksAtTheirBindingsColourTheFrame) {
  TShader vs = MakeVS(PositionVS);
  TShader ps = MakePS(
      "#version 430\n"
      "layout(std140) uniform First { vec4 _Base; };\n"
      "layout(std140) uniform Second { float _Gain; vec4 _Add; };\n"
      "out vec4 o_Color;\n"
      "void main() { o_Color = _Base + _Add * _Gain; }\n");
  struct TFirst {
    float Base[4];
  } first{{0.5f, 0.0f, 0.0f, 1.0f}};
  // std140 aligns a vec4 to 16 bytes, so the float `_Gain` is followed by three floats of padding
  // before `_Add`; the static_assert pins that offset.
  struct TSecond {
    float Gain;
    float Pad[3];
    float Add[4];
  } second{0.5f, {}, {0.0f, 0.0f, 1.0f, 0.0f}};
  static_assert(offsetof(TSecond, Add) == 16);

  TTestContext ctx;
  // Drawing and clearing happen inside BeginScene/EndScene; the read-back comes after EndScene.
  ASSERT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::claBlack);
  // With the depth test off, the full-screen triangle cannot be rejected by depth values.
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  Activate(ctx, vs.get(), ps.get());
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  // Blocks take binding points in the order they are registered: First gets 0 and Second gets 1,
  // which the loop below reads back from GL.
  ASSERT_NE(program->RegisterUniformBuffer("First", &first, sizeof(first)), nullptr);
  ASSERT_NE(program->RegisterUniformBuffer("Second", &second, sizeof(second)), nullptr);
  // PushUniformBuffers uploads the registered records and sets the block bindings; the
  // GL_UNIFORM_BLOCK_BINDING query below checks the result.
  program->PushUniformBuffers();
  const GLuint prog = static_cast<GLuint>(program->Prog());
  for (auto [block, binding] : {std::pair{"First", 0}, {"Second", 1}}) {
    GLint actual = -1;
    glGetActiveUniformBlockiv(prog, glGetUniformBlockIndex(prog, block), GL_UNIFORM_BLOCK_BINDING, &actual);
    EXPECT_EQ(actual, binding) << block;
  }
  DrawFullScreen(ctx);
  ctx->EndScene();
  // Expected colour: _Base + _Add*_Gain = (0.5,0,0,1) + (0,0,1,0)*0.5 = (0.5,0,0.5,1), giving R
  // and B of about 0x80 and A of 0xFF, or 0xFF800080.
  ExpectColor(At(ctx.ReadBack(), Size / 2, Size / 2), 0xFF800080u);

  // A block name the program does not have is named in the error.
  program->RegisterUniformBuffer("NoSuchBlock", &first, sizeof(first));
  // Once an unknown block name is registered, every push fails and names it, until that entry is
  // removed.
  try {
    program->PushUniformBuffers();
    ADD_FAILURE() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_NE(e.Message().find("NoSuchBlock"), std::string::npos) << e.Message();
  }
  // After the unknown entry is removed, only the two valid blocks remain and the push succeeds
  // again without a GL error.
  program->UnregisterUniformBufferByName("NoSuchBlock");
  EXPECT_NO_THROW(program->PushUniformBuffers());
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A failed link raises with the driver's log out of SetShaders and caches nothing.
TEST_F(ShaderProgram, LinkFailureCarriesTheDriverLogAndCachesNothing) {
  // Both stages compile, but the pixel stage reads `v_Unfed`, which the vertex stage never writes,
  // so only the link fails.
  TShader vs = MakeVS("#version 430\nvoid main() { gl_Position = vec4(0.0); }\n");
  TShader ps = MakePS("#version 430\nin vec4 v_Unfed;\nout vec4 o_Color;\nvoid main() { o_Color = v_Unfed; }\n");
  TTestContext ctx;
  // The cache size taken before the failure; an equal count afterwards shows the failed program
  // was not cached.
  const rtl::Integer count = TNorvaleContext::ProgramCount();
  // Captures log lines for this scope, so the check below can see what the driver's link log put
  // in the log.
  rtl::TLogCapture log;
  try {
    Activate(ctx, vs.get(), ps.get());
    ADD_FAILURE() << "no exception";
  } catch (const fmx::EContext3DException& e) {
    EXPECT_EQ(e.Message().rfind("cannot create shader program: TOpenGLShaderProgram - ", 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find("v_Unfed"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(log.Contains("v_Unfed")) << "the driver's log is written to the log";
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count);
  // The failed pair is not cached, so a lookup for it finds nothing.
  EXPECT_EQ(ctx->GetProgram(vs.get(), ps.get()), nullptr);
}

// Every vertex input the engine's layout knows sits at its fixed location.
TEST_F(ShaderProgram, FixedAttributeLocations) {
  TShader vs = MakeVS(
      "#version 430\n"
      "in vec3 a_Position; in vec3 a_Normal; in vec4 a_Color; in vec4 a_Color1; in vec4 a_Color2; in vec4 a_Color3;\n"
      "in vec2 a_TexCoord0; in vec2 a_TexCoord1; in vec2 a_TexCoord2; in vec2 a_TexCoord3;\n"
      "in vec3 a_Binormal; in vec3 a_Tangent; in mat4 a_ModelMatrix;\n"
      "out vec4 v_Sum;\n"
      "void main() {\n"
      "  v_Sum = vec4(a_Normal + a_Binormal + a_Tangent, 1.0) + a_Color + a_Color1 + a_Color2 + a_Color3\n"
      "        + vec4(a_TexCoord0 + a_TexCoord1 + a_TexCoord2 + a_TexCoord3, 0.0, 0.0);\n"
      "  gl_Position = a_ModelMatrix * vec4(a_Position, 1.0);\n"
      "}\n");
  TShader ps = MakePS("#version 430\nin vec4 v_Sum;\nout vec4 o_Color;\nvoid main() { o_Color = v_Sum; }\n");
  TTestContext ctx;
  Activate(ctx, vs.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  // Every input feeds `v_Sum` or `gl_Position`, so the linker keeps all 13 active; an unused input
  // would report -1. The mat4 comes last, so its three extra locations overlap nothing.
  for (GLint location = 0; location < 13; ++location)
    EXPECT_EQ(glGetAttribLocation(CurrentProg(), ShaderAttributeNames[location]), location)
        << ShaderAttributeNames[location];
}

// Variables by stage: texture units counted from 1 in each stage (only for samplers the
// program has), the stage recorded, matrix sizes from the driver's table; a name declared
// by two stages fails the link step without caching anything.
TEST_F(ShaderProgram, VariableTableByStage) {
  // The declared sizes (0 for the texture, 1 for Rows) differ from what the case table expects
  // (Rows 4), which shows the size comes from the driver's table, not from the declaration.
  TShader vs = MakeVS(
      "#version 430\n"
      "in vec3 a_Position;\n"
      "uniform sampler2D _Height;\n"
      "uniform vec4 _Rows[4];\n"
      "out vec4 v_Value;\n"
      "void main() {\n"
      "  v_Value = texture(_Height, vec2(0.5)) + _Rows[0] + _Rows[1] + _Rows[2] + _Rows[3];\n"
      "  gl_Position = vec4(a_Position, 1.0);\n"
      "}\n",
      {Var("Height", K::Texture, 0), Var("Rows", K::Matrix, 1)});
  // `Unused` is declared but has no sampler in the GLSL, so it gets no texture unit. MVP is
  // declared with size 4 but is a single mat4, so it ends up with size 1.
  TShader ps = MakePS(
      "#version 430\n"
      "in vec4 v_Value;\n"
      "uniform sampler2D _Albedo;\n"
      "uniform sampler2D _Normals;\n"
      "uniform mat4 _MVP;\n"
      "out vec4 o_Color;\n"
      "void main() { o_Color = _MVP * (v_Value + texture(_Albedo, vec2(0.5)) + texture(_Normals, vec2(0.5))); }\n",
      {Var("Albedo", K::Texture, 0), Var("Unused", K::Texture, 0), Var("Normals", K::Texture, 0),
       Var("MVP", K::Matrix, 4)});
  TTestContext ctx;
  Activate(ctx, vs.get(), ps.get());
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  struct TCase {
    const char* Name;
    rtl::Byte Stage;
    rtl::Integer TextureUnit, Size;
  };
  // Stage 0 is vertex and 1 is pixel. Texture units restart at 1 in each stage: Height gets 1 in
  // the vertex stage; Albedo gets 1 and Normals 2 in the pixel stage; Unused gets 0 and does not
  // take a unit.
  for (const TCase& c : {TCase{"Height", 0, 1, 0}, TCase{"Rows", 0, 0, 4}, TCase{"Albedo", 1, 1, 0},
                         TCase{"Unused", 1, 0, 0}, TCase{"Normals", 1, 2, 0}, TCase{"MVP", 1, 0, 1}}) {
    fmx::TContextShaderVariable v;
    ASSERT_TRUE(program->Variables().TryGetValue(c.Name, v)) << c.Name;
    EXPECT_EQ(v.ShaderKind, c.Stage) << c.Name;
    EXPECT_EQ(v.TextureUnit, c.TextureUnit) << c.Name;
    EXPECT_EQ(v.Size, c.Size) << c.Name;
  }
  // A declared name the linked program lacks keeps index -1.
  EXPECT_EQ(program->Variables()["Unused"].Index, -1);

  // The pixel stage declares `Rows` again, which the vertex stage already declares; the variable
  // table rejects the duplicate with EListError, and the unchanged count shows nothing was cached.
  TShader clash = MakePS(WhitePS, {Var("Rows", K::Vector)});
  const rtl::Integer count = TNorvaleContext::ProgramCount();
  EXPECT_THROW(Activate(ctx, vs.get(), clash.get()), rtl::EListError);
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count);
}

// The setters end in the right GL calls: a mat4 and the first element of a mat4 array, a
// matrix as four rows of its transpose, a single integer and an integer array.
TEST_F(ShaderProgram, MatrixRowAndIntegerSettersReadBack) {
  TShader vs = MakeVS(PositionVS);
  TShader ps = MakePS(
      "#version 430\n"
      "uniform mat4 _Model;\n"
      "uniform mat4 _Bones[3];\n"
      "uniform vec4 _Rows[4];\n"
      "uniform int _Mode;\n"
      "uniform int _Counts[3];\n"
      "out vec4 o_Color;\n"
      "void main() {\n"
      "  o_Color = (_Model * _Bones[0] * _Bones[2]) * (_Rows[0] + _Rows[3]) * float(_Mode + _Counts[0] + _Counts[2]);\n"
      "}\n",
      {Var("Model", K::Matrix), Var("Bones", K::Matrix, 3), Var("Rows", K::Matrix, 4), Var("Mode", K::Int),
       Var("Counts", K::IntArray, 3)});
  TTestContext ctx;
  Activate(ctx, vs.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  // Fills m11..m44 with 1..16 in memory order, assuming the matrix holds 16 contiguous floats
  // starting at m11.
  fmx::TMatrix3D m;
  float* cells = &m.m11;
  for (int i = 0; i < 16; ++i) cells[i] = static_cast<float>(i + 1);
  // With `true`, the 16 floats reach the mat4 in memory order (checked against `all` below); with
  // `false`, the vec4 array Rows receives four rows of the transpose.
  ctx->SetShaderVariable("Model", m, true);
  ctx->SetShaderVariable("Bones", m, true);
  ctx->SetShaderVariable("Rows", m, false);
  ctx->SetShaderVariableInt("Mode", {7});
  ctx->SetShaderVariableInt("Counts", {4, 5, 6});
  // Not in the program's variable table, so it is ignored: no exception and no GL error, which the
  // next line checks.
  ctx->SetShaderVariableInt("Undeclared", {1});  // not a variable of the program: nothing
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  const std::vector<float> all(cells, cells + 16);
  // glGetUniformfv returns a mat4 column by column, so it matches the memory order of `cells` when
  // the setter wrote it untransposed.
  EXPECT_EQ(UniformFloats("_Model", 16), all);
  EXPECT_EQ(UniformFloats("_Bones[0]", 16), all);
  // Row k of the transpose is column k of the matrix: m1k, m2k, m3k, m4k.
  EXPECT_EQ(UniformFloats("_Rows[0]", 4), (std::vector<float>{1, 5, 9, 13}));
  EXPECT_EQ(UniformFloats("_Rows[3]", 4), (std::vector<float>{4, 8, 12, 16}));
  EXPECT_EQ(UniformInt("_Mode"), 7);
  EXPECT_EQ(UniformInt("_Counts[0]"), 4);
  EXPECT_EQ(UniformInt("_Counts[2]"), 6);
}

namespace {

// Underlying byte values Add=1 and Multiply=2 are what the int uniform `_Mode` reads back.
enum class TBlendMode : std::uint8_t { Opaque, Add, Multiply };

struct TSubItem {
  float V;
};
// Field table for the nested record, used as the element type of TItem::Subs.
const TShaderStructInfo SubItemInfo{"TSubItem", sizeof(TSubItem), {NV_SHADER_FIELD(TSubItem, V)}};

// Mixes C++ types of several sizes (bool, byte, enum, LongBool, double, points, matrix, nested
// array); each maps to the GLSL field of the same name prefixed with `_`, where bool, byte, enum
// and LongBool all become int.
struct TItem {
  std::int32_t Count;
  bool Enabled;
  std::uint8_t Level;
  TBlendMode Mode;
  LongBool Visible;
  float Scale;
  double Weight;
  fmx::TPointF P2;
  fmx::TPoint3D P3;
  fmx::TVector3D V4;
  fmx::TAlphaColorF Tint;
  fmx::TMatrix3D M;
  TSubItem Subs[2];
};
// Lists every field of TItem; the array field carries SubItemInfo so the setter can walk each Subs
// element as a record.
const TShaderStructInfo ItemInfo{"TItem",
                                 sizeof(TItem),
                                 {NV_SHADER_FIELD(TItem, Count), NV_SHADER_FIELD(TItem, Enabled),
                                  NV_SHADER_FIELD(TItem, Level), NV_SHADER_FIELD(TItem, Mode),
                                  NV_SHADER_FIELD(TItem, Visible), NV_SHADER_FIELD(TItem, Scale),
                                  NV_SHADER_FIELD(TItem, Weight), NV_SHADER_FIELD(TItem, P2),
                                  NV_SHADER_FIELD(TItem, P3), NV_SHADER_FIELD(TItem, V4),
                                  NV_SHADER_FIELD(TItem, Tint), NV_SHADER_FIELD(TItem, M),
                                  NV_SHADER_ARRAY_FIELD(TItem, Subs, &SubItemInfo)}};

// Every field feeds `Use`, and both array elements feed `main`, so all of them stay active
// uniforms and glGetUniformLocation finds each one.
const char* const ItemsPS =
    "#version 430\n"
    "struct TSubItem { float _V; };\n"
    "struct TItem { int _Count; int _Enabled; int _Level; int _Mode; int _Visible; float _Scale; float _Weight;\n"
    "               vec2 _P2; vec3 _P3; vec4 _V4; vec4 _Tint; mat4 _M; TSubItem _Subs[2]; };\n"
    "uniform TItem _Items[2];\n"
    "out vec4 o_Color;\n"
    "vec4 Use(TItem it) {\n"
    "  float s = float(it._Count + it._Enabled + it._Level + it._Mode + it._Visible) + it._Scale + it._Weight\n"
    "          + it._P2.x + it._P2.y + it._P3.x + it._P3.y + it._P3.z + it._Subs[0]._V + it._Subs[1]._V;\n"
    "  return it._M * (it._V4 + it._Tint) * s;\n"
    "}\n"
    "void main() { o_Color = Use(_Items[0]) + Use(_Items[1]); }\n";

// Declares "Items[k].Field" for k = 0 and 1, 14 fields each, 28 variables in all; each Subs
// element is named on its own as "Subs[i].V".
fmx::TContextShaderVariables ItemVariables() {
  fmx::TContextShaderVariables result;
  for (int k = 0; k < 2; ++k) {
    const std::string item = "Items[" + std::to_string(k) + "].";
    for (auto [field, kind] : {std::pair{"Count", K::Int}, {"Enabled", K::Int}, {"Level", K::Int}, {"Mode", K::Int},
                               {"Visible", K::Int}, {"Scale", K::Float}, {"Weight", K::Float}, {"P2", K::Float2},
                               {"P3", K::Float3}, {"V4", K::Vector}, {"Tint", K::Vector}, {"M", K::Matrix},
                               {"Subs[0].V", K::Float}, {"Subs[1].V", K::Float}})
      result.push_back(Var(item + field, kind));
  }
  return result;
}

}  // namespace

// Every field of every element reaches "Name[k].Field" through the setter of its kind.
TEST_F(ShaderProgram, ArrayOfStructUniformsReadBack) {
  TShader vs = MakeVS(PositionVS);
  TShader ps = MakePS(ItemsPS, ItemVariables());
  TItem items[2] = {};
  for (int k = 0; k < 2; ++k) {
    TItem& it = items[k];
    const float f = static_cast<float>(k + 1);
    // Negative counts, -3 and -6, check that the sign survives the int upload.
    it.Count = -3 * (k + 1);
    it.Enabled = k == 1;
    // 200 and 201 lie above 127, so reading back 201 shows the byte is treated as unsigned.
    it.Level = static_cast<std::uint8_t>(200 + k);
    it.Mode = k == 0 ? TBlendMode::Add : TBlendMode::Multiply;
    // A LongBool of -5 is nonzero and reads back as 1 in the check table, while item 0's 0 stays
    // 0.
    it.Visible = static_cast<LongBool>(k == 0 ? 0 : -5);
    it.Scale = 0.5f * f;
    // A double field: 0.25*2 = 0.5 for item 1 arrives in the float uniform `_Weight`.
    it.Weight = 0.25 * f;
    it.P2 = {f, 2 * f};
    it.P3 = {3 * f, 4 * f, 5 * f};
    it.V4 = {6 * f, 7 * f, 8 * f, 9 * f};
    it.Tint = {0.1f * f, 0.2f * f, 0.3f * f, 0.4f * f};
    // A translation by (f,0,0) gives a non-identity matrix, which is compared cell by cell below.
    it.M = fmx::TMatrix3D::CreateTranslation({f, 0, 0});
    it.Subs[0].V = 10 * f;
    it.Subs[1].V = 11 * f;
  }
  TTestContext ctx;
  Activate(ctx, vs.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  // Writes both records in one call from the field table; the glGetError check confirms that every
  // upload GL call was accepted.
  ctx->SetShaderVariableArrayOfStruct("Items", &ItemInfo, 2, items);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  struct TIntCase {
    const char* Name;
    GLint Value;
  };
  // Enabled false/true read back as 0/1, and Mode as the enum's byte values 1 and 2.
  for (const TIntCase& c : {TIntCase{"_Items[0]._Count", -3}, {"_Items[1]._Count", -6}, {"_Items[0]._Enabled", 0},
                            {"_Items[1]._Enabled", 1}, {"_Items[1]._Level", 201}, {"_Items[0]._Mode", 1},
                            {"_Items[1]._Mode", 2}, {"_Items[0]._Visible", 0}, {"_Items[1]._Visible", 1}})
    EXPECT_EQ(UniformInt(c.Name), c.Value) << c.Name;
  struct TFloatCase {
    const char* Name;
    std::vector<float> Values;
  };
  const TFloatCase floats[] = {{"_Items[0]._Scale", {0.5f}},
                               {"_Items[1]._Weight", {0.5f}},
                               {"_Items[1]._P2", {2, 4}},
                               {"_Items[1]._P3", {6, 8, 10}},
                               {"_Items[0]._V4", {6, 7, 8, 9}},
                               {"_Items[1]._Tint", {0.2f, 0.4f, 0.6f, 0.8f}},
                               {"_Items[0]._Subs[1]._V", {11}},
                               {"_Items[1]._Subs[0]._V", {20}}};
  for (const TFloatCase& c : floats)
    EXPECT_EQ(UniformFloats(c.Name, static_cast<int>(c.Values.size())), c.Values) << c.Name;
  // Item 1's translation matrix reads back in memory order, like `_Model` in the setter test.
  const fmx::TMatrix3D m = items[1].M;
  const float* cells = &m.m11;
  EXPECT_EQ(UniformFloats("_Items[1]._M", 16), std::vector<float>(cells, cells + 16));
}

namespace {

// The 64-bit `Big` field has no matching shader type, so its error message names "Items[0].Big".
struct TWide {
  float Scale;
  std::int64_t Big;
};
const TShaderStructInfo WideInfo{"TWide", sizeof(TWide), {NV_SHADER_FIELD(TWide, Scale), NV_SHADER_FIELD(TWide, Big)}};
// A record size with no fields, which gives the "fields missing" error.
const TShaderStructInfo EmptyInfo{"TEmpty", 4, {}};
struct TFloats {
  float Values[2];
};
// A table whose record size is too small for its fields.
const TShaderStructInfo ShortInfo{"TShort", 2, {NV_SHADER_FIELD(TWide, Scale)}};
// An array of something that is no record.
const TShaderStructInfo FloatsInfo{"TFloats", sizeof(TFloats), {NV_SHADER_ARRAY_FIELD(TFloats, Values, nullptr)}};

}  // namespace

TEST_F(ShaderProgram, ArrayOfStructFailures) {
  TShader vs = MakeVS(PositionVS);
  TShader ps = MakePS(WhitePS);
  TTestContext ctx;
  const TWide data[2] = {};
  Activate(ctx, vs.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  // With zero records the call returns without error, even though the type table is null.
  ctx->SetShaderVariableArrayOfStruct("Items", nullptr, 0, data);  // no records: nothing

  struct TCase {
    PShaderStructInfo Type;
    const char* Message;
  };
  // A null table and an array field without an element record both give the RTTI message;
  // ShortInfo's Scale (4 bytes at offset 0) does not fit its record of 2 bytes.
  const TCase cases[] = {
      {nullptr, "TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure type not found by RTTI!"},
      {&EmptyInfo, "TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure fields missing"},
      {&WideInfo, "structure field \"Items[0].Big\" - type not supported in shader language!"},
      {&ShortInfo, "structure field \"Items[0].Scale\" lies outside its record"},
      {&FloatsInfo, "TNorvaleContext.DoSetShaderVariableArrayOfStruct - structure type not found by RTTI!"}};
  for (const TCase& c : cases) {
    try {
      ctx->SetShaderVariableArrayOfStruct("Items", c.Type, 2, data);
      ADD_FAILURE() << "no exception for " << c.Message;
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    // The form designer keeps drawing.
    TDesignTime designTime(true);
    // In design time the same bad input is accepted without throwing; `designTime` is destroyed at
    // the end of each iteration, so the next case's first call runs with the earlier value again.
    EXPECT_NO_THROW(ctx->SetShaderVariableArrayOfStruct("Items", c.Type, 2, data)) << c.Message;
  }
}

// The cache is keyed by the vertex and pixel stage only: a pair linked with a geometry
// stage is found again without it.
TEST_F(ShaderProgram, CacheKeyedByVertexAndPixelStage) {
  TShader vs = MakeVS(PositionVS);
  TShader ps = MakePS(WhitePS);
  TShader otherPS = MakePS("#version 430\nout vec4 o_Color;\nvoid main() { o_Color = vec4(0.5); }\n");
  TShader gs = MakeShader(TContextShaderKindEx::GeometryShader, PassThroughGS);
  TTestContext ctx;
  const rtl::Integer count = TNorvaleContext::ProgramCount();
  // The geometry stage is linked into the new program, which adds exactly one cache entry.
  Activate(ctx, vs.get(), ps.get(), gs.get());
  TShaderProgram* withGeometry = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(withGeometry, nullptr);
  EXPECT_NE(gs->Handle(), 0u);
  // The program records the geometry stage's handle, which the stage-deletion tracking relies on.
  EXPECT_EQ(withGeometry->GS(), gs->Handle());
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 1);

  // Looking up the same vertex and pixel pair without a geometry stage returns the program linked
  // with it, because the key ignores the geometry stage.
  EXPECT_EQ(ctx->FindOrCreateProgram(vs.get(), nullptr, nullptr, nullptr, ps.get()), withGeometry);
  Activate(ctx, vs.get(), ps.get());
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram(), withGeometry);
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 1);

  // A different pixel stage is a new key, so a second program is linked and cached.
  Activate(ctx, vs.get(), otherPS.get());
  EXPECT_NE(TNorvaleContext::GetCurrentProgram(), withGeometry);
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 2);
  // Without a pixel stage there is no program.
  EXPECT_EQ(ctx->FindOrCreateProgram(vs.get(), nullptr, nullptr, nullptr, nullptr), nullptr);
}

// Deleting a stage takes every cached program linked with it (any of its stages) out of the
// cache; the current program among them is reset and the default program made current.
TEST_F(ShaderProgram, DeletingAStageDropsItsPrograms) {
  TShader vs = MakeVS(PositionVS);
  TShader otherVS = MakeVS("#version 430\nin vec3 a_Position;\nvoid main() { gl_Position = vec4(a_Position.yx, 0.0, 1.0); }\n");
  TShader ps = MakePS(WhitePS);
  TShader gs = MakeShader(TContextShaderKindEx::GeometryShader, PassThroughGS);
  TShader geometryPS = MakePS("#version 430\nout vec4 o_Color;\nvoid main() { o_Color = vec4(0.25); }\n");
  TTestContext ctx;
  const rtl::Integer count = TNorvaleContext::ProgramCount();
  // Three programs are cached: the survivor (otherVS, ps), a geometry program (otherVS,
  // geometryPS, gs), and the current one (vs, ps).
  Activate(ctx, otherVS.get(), ps.get());
  TShaderProgram* survivor = TNorvaleContext::GetCurrentProgram();
  Activate(ctx, otherVS.get(), geometryPS.get(), gs.get());
  Activate(ctx, vs.get(), ps.get());
  ASSERT_EQ(TNorvaleContext::ProgramCount(), count + 3);

  // Destroying the vertex stage removes the one program built on it; because that program was
  // current, no program is current afterwards and GL reports program 0.
  vs.reset();  // the current program's vertex stage
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 2);
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram(), nullptr);
  GLint current = -1;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);

  // Destroying the geometry stage removes the program linked with it, even though the cache key is
  // only its vertex and pixel pair; the survivor shares otherVS and stays.
  gs.reset();  // a geometry stage counts as well
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 1);
  EXPECT_EQ(ctx->GetProgram(otherVS.get(), ps.get()), survivor);

  // A new stage, whatever name the driver gives it, links a program of its own.
  TShader newVS = MakeVS(PositionVS);
  // The driver may reuse the freed stage's handle for newVS; the link must still produce a fresh
  // program whose VS is newVS's handle, not a stale cached one.
  Activate(ctx, newVS.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram()->VS(), newVS->Handle());
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count + 2);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A coloured triangle through the engine context: the vertex colour arrives at attribute 2
// ("a_Color") as four floats and comes back at the centre; the corners keep the clear colour.
TEST_F(ShaderProgram, ColouredTriangleReadsBackInItsColour) {
  TShader vs = MakeVS(
      "#version 430\n"
      "in vec3 a_Position;\n"
      "in vec4 a_Color;\n"
      "out vec4 v_Color;\n"
      "void main() { v_Color = a_Color; gl_Position = vec4(a_Position, 1.0); }\n");
  TShader ps = MakePS("#version 430\nin vec4 v_Color;\nout vec4 o_Color;\nvoid main() { o_Color = v_Color; }\n");
  struct TVertex {
    float X, Y, Z;
    float R, G, B, A;
  };
  const TVertex triangle[3] = {{-0.6f, -0.6f, 0, 0.2f, 0.6f, 1.0f, 1.0f},
                               {0.6f, -0.6f, 0, 0.2f, 0.6f, 1.0f, 1.0f},
                               {0.0f, 0.6f, 0, 0.2f, 0.6f, 1.0f, 1.0f}};
  // The colour follows the 12 bytes of position: ColorF0 is four floats at offset 12, within a
  // 28-byte vertex.
  const fmx::TVertexDeclaration declaration = {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::ColorF0, 12}};
  TTestContext ctx;
  ASSERT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::claBlack);
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  Activate(ctx, vs.get(), ps.get());
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  // a_Color is the third name in the fixed attribute table, so it sits at location 2.
  EXPECT_EQ(glGetAttribLocation(CurrentProg(), "a_Color"), 2);
  ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, triangle, nullptr, declaration, sizeof(TVertex), 3, 2, 0);
  ctx->EndScene();
  const auto pixels = ctx.ReadBack();
  // 0.2*255 = 51 = 0x33, 0.6*255 = 153 = 0x99 and 1.0 gives 0xFF, so in 0xAARRGGBB form the colour
  // is 0xFF3399FF.
  ExpectColor(At(pixels, Size / 2, Size / 2), 0xFF3399FFu);
  // The triangle spans -0.6 to 0.6 in clip space, about pixels 6.4 to 25.6, so the corner pixels
  // keep the black clear colour exactly.
  for (auto [x, y] : {std::pair{0, 0}, {Size - 1, 0}, {0, Size - 1}, {Size - 1, Size - 1}})
    EXPECT_EQ(At(pixels, x, y), 0xFF000000u) << x << "," << y;
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

namespace {

// The line with every number after "= " written as "N".
std::string Shape(const std::string& ALine) {
  std::string result;
  for (std::size_t i = 0; i < ALine.size();) {
    // True only when the two characters before `i` are "= ", so numbers elsewhere in the line are
    // copied as they are.
    const bool afterEquals = i >= 2 && ALine.compare(i - 2, 2, "= ") == 0;
    std::size_t j = i;
    // A minus sign directly after "= " belongs to the number, so "Index = -3" becomes "Index = N".
    if (afterEquals && j < ALine.size() && ALine[j] == '-') ++j;
    const std::size_t digits = j;
    while (j < ALine.size() && ALine[j] >= '0' && ALine[j] <= '9') ++j;
    // Replaces the value only if at least one digit follows; "= ?" keeps its "?", and a lone "-"
    // is copied through one character at a time.
    if (afterEquals && j > digits) {
      result += 'N';
      i = j;
    } else {
      result += ALine[i++];
    }
  }
  return result;
}

}  // namespace

TEST_F(ShaderProgram, TextureBindingLogLine) {
  TTestContext ctx;
  fmx::TTexture texture;
  // LogTextureBinding takes plain objects, so the shader object only supplies a non-null pointer
  // to print.
  TShader program = MakeVS(PositionVS);  // any object stands for the program here
  struct TCase {
    const rtl::TObject* Program;
    const rtl::TObject* Texture;
    const char* Shape;
  };
  const TCase cases[] = {{program.get(), &texture, "bind - Program = N, Texture = N, Index = N"},
                         {nullptr, &texture, "bind - Program = ?, Texture = N, Index = N"},
                         {program.get(), nullptr, "bind - Program = N, Texture = ?, Index = N"},
                         {nullptr, nullptr, "bind - Program = ?, Texture = ?, Index = N"}};
  for (const TCase& c : cases) {
    // A new capture for each case, so every case sees exactly its own single line.
    rtl::TLogCapture log;
    ctx->LogTextureBinding("bind", c.Program, c.Texture, -3);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(Shape(log.Lines()[0]), c.Shape) << log.Lines()[0];
    // Shape hides the index, so its value -3 is checked in the raw line.
    EXPECT_TRUE(log.Lines()[0].ends_with(", Index = -3")) << log.Lines()[0];
  }
}
