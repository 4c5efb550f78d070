// Shader programs: building stages, the default program, linking through the program class
// and BuildShaderBinary.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "ContextTestPrograms.h"
#include "GLEnvironment.h"
#include <algorithm>
#include <string>

#include "Norvale.Context.Backend.OpenGL.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "Norvale.Context.Shader.OpenGL.h"
#include "Norvale.Context.Types.h"
#include "rtl/Log.h"

using namespace Norvale;

namespace {

// Uses an undeclared name, so compiling it fails. It is used both as a vertex stage and as a
// fragment stage.
constexpr const char* BrokenVertexSource = "#version 430\nvoid main() { gl_Position = undefinedThing; }\n";

// Shader code is a byte sequence, so this copies the string's characters without a terminator.
fmx::TContextShaderCode Code(const std::string& AText) { return fmx::TContextShaderCode(AText.begin(), AText.end()); }

// Reads the driver's compile status for a shader object; a non-zero status means it compiled.
bool HasCompiled(GLuint AShader) {
  GLint status = 0;
  glGetShaderiv(AShader, GL_COMPILE_STATUS, &status);
  return status != 0;
}

class ContextShader : public ::testing::Test {
 protected:
  // Each test starts with the backend initialised and the GL error queue drained. Later glGetError
  // checks then only see errors raised by the test itself.
  void SetUp() override {
    InitializeOpenGLBackend();
    while (glGetError() != GL_NO_ERROR) {
    }
  }
};

}  // namespace

// BuildShader hands back a shader object even when compilation fails. Its last flag chooses
// between logging the failure and raising it.
TEST_F(ContextShader, BuildShaderCompilesAndReportsFailures) {
  NV_REQUIRE_GL();
  const Integer good = ShaderProgramClass()->BuildShader(GL_VERTEX_SHADER, Code(nvtest::ColorVertexSource), false);
  ASSERT_NE(good, 0);
  EXPECT_TRUE(HasCompiled(static_cast<GLuint>(good)));
  glDeleteShader(static_cast<GLuint>(good));

  // At run time the failure is logged with the offending line and the handle comes back.
  {
    rtl::TLogCapture log;
    const Integer bad = ShaderProgramClass()->BuildShader(GL_VERTEX_SHADER, Code(BrokenVertexSource), false);
    ASSERT_NE(bad, 0);
    EXPECT_FALSE(HasCompiled(static_cast<GLuint>(bad)));
    // The log entry names the stage and the program class, followed by the driver's message
    // quoting the offending identifier.
    EXPECT_TRUE(log.Contains("[Shader Compile Exception]: Cannot create Vertex-Shader for 'TOpenGLShaderProgram':\r\n"));
    EXPECT_TRUE(log.Contains("undefinedThing"));
    glDeleteShader(static_cast<GLuint>(bad));
  }
  // In the designer it raises, naming the stage.
  {
    rtl::TLogCapture log;
    try {
      // The stage name comes from the GL enum passed in, not from the source. A vertex source
      // built as GL_FRAGMENT_SHADER is therefore reported as Fragment-Shader.
      ShaderProgramClass()->BuildShader(GL_FRAGMENT_SHADER, Code(BrokenVertexSource), true);
      FAIL() << "no exception";
    } catch (const fmx::EContext3DException& e) {
      // rfind at position 0 checks that the message starts with the prefix; the driver log follows
      // it.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create Fragment-Shader for 'TOpenGLShaderProgram':\r\n", 0), 0u);
    }
  }
  // Neither failure leaves an error in the GL queue.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ContextShader, ActivateDefaultLeavesNoProgramCurrent) {
  NV_REQUIRE_GL();
  nvtest::TColorStages stages;
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(
      CreateShaderProgram(nullptr, stages.VS.Get(), nullptr, nullptr, nullptr, stages.PS.Get()));
  // Use makes the program current. ActivateDefault then sets GL's current program back to 0.
  program->Use();
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<NativeUInt>(current), program->Prog());
  ShaderProgramClass()->ActivateDefault();
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(current, 0);
}

// Given TShaderProgram's class, creation yields a TOpenGLShaderProgram. Its ContextClass reports
// that class, its stage handles match the compiled stages, and the absent geometry stage reads 0.
TEST_F(ContextShader, LinkedProgramKnowsItsStagesAndVariables) {
  NV_REQUIRE_GL();
  nvtest::TColorStages stages;
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(CreateShaderProgram(
      TShaderProgram::StaticClass(), stages.VS.Get(), nullptr, nullptr, nullptr, stages.PS.Get()));
  ASSERT_TRUE(rtl::Is<TOpenGLShaderProgram>(program.get()));
  EXPECT_TRUE(program->Available());
  EXPECT_EQ(program->ContextClass(), TShaderProgram::StaticClass());
  EXPECT_EQ(program->VS(), stages.VS.Get()->Handle());
  EXPECT_EQ(program->PS(), stages.PS.Get()->Handle());
  EXPECT_EQ(program->GS(), 0u);
  const GLuint prog = static_cast<GLuint>(program->Prog());
  // Variables are found under their GLSL names: "_" before each part of a dotted name.
  ASSERT_EQ(program->Variables().Count(), 2);
  EXPECT_EQ(program->Variables()["Color"].Index, glGetUniformLocation(prog, "_Color"));
  EXPECT_EQ(program->Variables()["Material.Diffuse"].Index, glGetUniformLocation(prog, "_Material._Diffuse"));
  // The location must be valid, so the comparison above cannot pass by matching -1 with -1.
  EXPECT_GE(program->Variables()["Material.Diffuse"].Index, 0);
  // The fixed attribute locations.
  EXPECT_EQ(glGetAttribLocation(prog, "a_Position"), 0);
}

// Both stages compile on their own, but the fragment input v_Missing has no matching vertex
// output, so linking fails. The exception carries the driver log, and the log records a context
// exception.
TEST_F(ContextShader, LinkFailureRaisesWithTheDriverLog) {
  NV_REQUIRE_GL();
  nvtest::TTestStage vs(fmx::TContextShaderKind::VertexShader, GL_VERTEX_SHADER,
                        "#version 430\nvoid main() { gl_Position = vec4(0.0); }\n");
  nvtest::TTestStage ps(fmx::TContextShaderKind::PixelShader, GL_FRAGMENT_SHADER,
                        "#version 430\nin vec4 v_Missing;\nout vec4 o_Color;\nvoid main() { o_Color = v_Missing; }\n");
  rtl::TLogCapture log;
  try {
    // Creation throws before returning, so the delete is reached only if it unexpectedly succeeds.
    delete CreateShaderProgram(nullptr, vs.Get(), nullptr, nullptr, nullptr, ps.Get());
    FAIL() << "no exception";
  } catch (const fmx::EContext3DException& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("cannot create shader program: TOpenGLShaderProgram - ", 0), 0u) << message;
    EXPECT_NE(message.find("v_Missing"), std::string::npos) << message;
  }
  EXPECT_TRUE(log.Contains("[Context Exception]: cannot create shader program"));
}

// With false as the second argument the call raises "invalid context". With false as the third it
// returns 0 without compiling. With both true it compiles the source.
TEST_F(ContextShader, BuildShaderBinaryChecksTheContext) {
  NV_REQUIRE_GL();
  // The error probe is consulted after compiling; returning false reports no pending error.
  auto noErrors = [] { return false; };
  try {
    BuildShaderBinary("TNorvaleContext", false, true, GL_VERTEX_SHADER, Code(nvtest::ColorVertexSource), false,
                      noErrors);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "TNorvaleContext.CreateFromTexture failed - invalid context");
  }
  EXPECT_EQ(BuildShaderBinary("TNorvaleContext", true, false, GL_VERTEX_SHADER, Code(nvtest::ColorVertexSource), false,
                              noErrors),
            0);
  const Integer handle = BuildShaderBinary("TNorvaleContext", true, true, GL_VERTEX_SHADER,
                                           Code(nvtest::ColorVertexSource), false, noErrors);
  EXPECT_TRUE(HasCompiled(static_cast<GLuint>(handle)));
  glDeleteShader(static_cast<GLuint>(handle));

  // A pending error afterwards is a compile failure: logged at run time, raised in the designer.
  auto anError = [] { return true; };
  rtl::TLogCapture log;
  const Integer logged = BuildShaderBinary("TNorvaleContext", true, true, GL_VERTEX_SHADER,
                                           Code(nvtest::ColorVertexSource), false, anError);
  glDeleteShader(static_cast<GLuint>(logged));
  // The logged message names the context string passed as the first argument.
  EXPECT_TRUE(log.Contains("[Shader Compile Exception]: Schattierer für 'TNorvaleContext' kann nicht erstellt werden."));
  // The same pending error raises instead of logging when the designer flag is true.
  EXPECT_THROW(BuildShaderBinary("TNorvaleContext", true, true, GL_VERTEX_SHADER, Code(nvtest::ColorVertexSource),
                                 true, anError),
               fmx::EContext3DException);
}

namespace {

// A program with three uniform blocks, all used.
constexpr const char* BlocksVertexSource =
    "#version 430\n"
    "layout(std140) uniform BlockA { vec4 _A; };\n"
    "layout(std140) uniform BlockB { vec4 _B; };\n"
    "layout(std140) uniform BlockC { vec4 _C; };\n"
    "in vec3 a_Position;\n"
    "out vec4 v_Color;\n"
    "void main() { v_Color = _A + _B + _C; gl_Position = vec4(a_Position, 1.0); }\n";

// Also registers the OpenGL context class, because the uniform block limits are read from it.
class ContextShaderBlocks : public ContextShader {
 protected:
  void SetUp() override {
    ContextShader::SetUp();
    rtl::TLogCapture quiet;   // registration announces itself in the log
    RegisterOpenGLContext();  // the block limits come from the registered context class
  }
};

// Asks GL which binding point the program gives a named uniform block. The result stays -1 if GL
// does not write it.
GLint BlockBinding(const TShaderProgram& AProgram, const char* ABlock) {
  const GLuint prog = static_cast<GLuint>(AProgram.Prog());
  GLint binding = -1;
  glGetActiveUniformBlockiv(prog, glGetUniformBlockIndex(prog, ABlock), GL_UNIFORM_BLOCK_BINDING, &binding);
  return binding;
}

}  // namespace

// Registering a name twice returns the same entry with the same buffer. Binding points follow
// registration order, and removal shifts later blocks down. PushUniformBuffers applies the points
// to GL.
TEST_F(ContextShaderBlocks, RegistryRegistersOncePerNameAndRelinksAfterRemoval) {
  NV_REQUIRE_GL();
  nvtest::TTestStage vs(fmx::TContextShaderKind::VertexShader, GL_VERTEX_SHADER, BlocksVertexSource);
  nvtest::TTestStage ps(fmx::TContextShaderKind::PixelShader, GL_FRAGMENT_SHADER, nvtest::ColorPixelSource);
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(
      CreateShaderProgram(nullptr, vs.Get(), nullptr, nullptr, nullptr, ps.Get()));
  const GLfloat a[4] = {1, 0, 0, 0}, b[4] = {0, 1, 0, 0}, c[4] = {0, 0, 1, 0};

  PUniformBufferStruct entryA = program->RegisterUniformBuffer("BlockA", a, sizeof(a));
  ASSERT_NE(entryA, nullptr);
  TBufferObject* bufferA = entryA->Buffer.get();
  // Registering again with different data returns the same entry, and its buffer object is not
  // replaced.
  EXPECT_EQ(program->RegisterUniformBuffer("BlockA", b, sizeof(b)), entryA);  // same entry, no second buffer
  EXPECT_EQ(entryA->Buffer.get(), bufferA);
  EXPECT_EQ(entryA->Binding, 0);
  PUniformBufferStruct entryB = program->RegisterUniformBuffer("BlockB", b, sizeof(b));
  PUniformBufferStruct entryC = program->RegisterUniformBuffer("BlockC", c, sizeof(c));
  EXPECT_EQ(entryC->Binding, 2);
  // Entries stay where they are while others come and go.
  EXPECT_EQ(program->GetUniformBufferByName("BlockA"), entryA);
  EXPECT_EQ(entryA->Name, "BlockA");
  EXPECT_EQ(program->IndexOfUniformBuffer("BlockC"), 2);
  EXPECT_EQ(program->IndexOfUniformBuffer("blockc"), -1);  // names are case-sensitive

  // Binding points reach GL only through PushUniformBuffers, so the block queries come after it.
  program->PushUniformBuffers();
  EXPECT_EQ(BlockBinding(*program, "BlockA"), 0);
  EXPECT_EQ(BlockBinding(*program, "BlockC"), 2);

  // Removing the first block relinks the others at binding points 0 and 1.
  program->UnregisterUniformBufferByName("BlockA");
  program->UnregisterUniformBufferByIdx(7);  // outside: nothing
  ASSERT_EQ(program->UniformBufferCount(), 2);
  EXPECT_EQ(program->GetUniformBufferByName("BlockB"), entryB);
  // Entry pointers stay valid across the removal; only their Binding changes, for example from 2
  // to 1 for BlockC.
  EXPECT_EQ(entryC->Binding, 1);
  program->PushUniformBuffers();
  EXPECT_EQ(BlockBinding(*program, "BlockB"), 0);
  EXPECT_EQ(BlockBinding(*program, "BlockC"), 1);
  GLint bound = 0;
  // After the push, indexed binding point 1 must hold BlockC's buffer object.
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 1, &bound);
  EXPECT_EQ(static_cast<Cardinal>(bound), program->GetUniformBufferByName("BlockC")->Buffer->Handle());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // Clearing removes every entry, so lookup by name returns null.
  program->ClearUniformBuffers();
  EXPECT_EQ(program->UniformBufferCount(), 0);
  EXPECT_EQ(program->GetUniformBufferByName("BlockB"), nullptr);
}

// An oversized block is refused first and adds no entry. The block count limit is the smaller of
// the vertex and fragment maxima, and the message names the limit that was hit.
TEST_F(ContextShaderBlocks, RegistrationBeyondTheLimitsRaises) {
  NV_REQUIRE_GL();
  const Integer maxVertex = TNorvaleContext::MaxVertexShaderUniformBlocks();
  const Integer maxFragment = TNorvaleContext::MaxFragmentShaderUniformBlocks();
  ASSERT_GT(maxVertex, 1);
  ASSERT_GT(maxFragment, 1);
  nvtest::TColorStages stages;
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(
      CreateShaderProgram(nullptr, stages.VS.Get(), nullptr, nullptr, nullptr, stages.PS.Get()));
  const GLfloat data[4] = {};
  try {
    // One byte over the context's maximum block size. The size is widened to 64 bits so the +1
    // cannot overflow.
    program->RegisterUniformBuffer("Huge", data, static_cast<rtl::Int64>(TNorvaleContext::MaxUniformBlockSize()) + 1);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "failed to register uniform buffer - maximum uniform block size exceeded");
  }
  EXPECT_EQ(program->UniformBufferCount(), 0);

  // Registration stops at the smaller of the two stage limits.
  const Integer limit = std::min(maxVertex, maxFragment);
  for (Integer i = 0; i < limit; ++i)
    ASSERT_NE(program->RegisterUniformBuffer("Block" + std::to_string(i), data, sizeof(data)), nullptr) << i;
  try {
    program->RegisterUniformBuffer("OneTooMany", data, sizeof(data));
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    // When the two limits are equal, the vertex message is expected.
    EXPECT_STREQ(e.what(), maxVertex <= maxFragment
                               ? "failed to register uniform buffer - maximum number of vertex uniform blocks exceeded"
                               : "failed to register uniform buffer - maximum number of fragment uniform blocks exceeded");
  }
  EXPECT_EQ(program->UniformBufferCount(), limit);
}
