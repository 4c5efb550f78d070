// The demo's frame at 1280x640 on the software rasterizer after START, beside the plain-OpenGL
// floor of the same frame in the same program: the same meshes (vertex and index data,
// matrices) and label textures drawn into the same G-buffer with the engine's own shaders, the
// same deferred composite (with the light and settings block the engine filled) and FXAA pass,
// and the read-back of the image. One engine frame is recorded draw by draw (program, uniform
// values, uniform blocks, textures, raster state); the
// floor compiles the recorded programs' shader texts into programs of its own and replays those
// values with plain GL. A draw with no engine twin falls back to a small Lambert shader.
//
// The demo window is built from its form description, START is pressed and the world runs for
// a second on a fake clock; the clock then stands still, so every frame shows the same poses.
// Each run times both sides frame by frame (the engine's whole frame handler, as its frame
// loop runs it) and takes the median per frame; runs alternate which side goes first. The
// program prints the medians of each run, their ratio, and the median ratio of the runs.
//
//   demo_frame_bench [--frames=N] [--runs=N]      (defaults: 200 frames, 3 runs)
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "Norvale.Material.Default.h"
#include "Unit1.h"
#include "fmx/Layers3D.h"
#include "fmx/Platform.h"
#include "rtl/Clock.h"

using namespace Norvale;
using fmx::TMatrix3D;

namespace {

constexpr int Width = 1280;
constexpr int Height = 640;

// --- The engine -------------------------------------------------------------------------------

class TEngineSide {
 public:
  explicit TEngineSide(rtl::TFakeClock& AClock) : FClock(AClock) {
    FForm = rtl::Create<Unit1::TForm1>(nullptr);
    // No frames while the world runs below; the clock moves only there.
    FForm->NorvaleViewport1->SetUseFixedFrameRate(false);
    FForm->Button1->Click();
    const rtl::Int64 end = FClock.Nanoseconds() + 1000 * rtl::NanosecondsPerMillisecond;
    for (;;) {
      const rtl::Int64 next = std::min(FClock.NextDeadline(), fmx::TPlatformTimerService::Default().NextDeadline());
      if (next > end) break;
      const bool step = FClock.NextDeadline() <= next;
      FClock.AdvanceTo(next);
      if (step) FClock.WaitForSleepers(1);
      Pump();
      fmx::TPlatformTimerService::Default().ProcessTimers();
    }
    Pump();
    // Frames come as the demo's own frame timer delivers them: with the fixed frame rate on,
    // the paint-out that ends the frame handler only draws the bitmap. The timer thread
    // resumes, delivers the tick that fell due while the world ran, and then sleeps on the
    // clock, which stands still from here on.
    FForm->NorvaleViewport1->SetUseFixedFrameRate(true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FClock.Sleepers() < 2 && std::chrono::steady_clock::now() < limit) {
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (FClock.Sleepers() < 2) throw std::runtime_error("the frame timer does not sleep");
  }
  ~TEngineSide() {
    FForm->NorvalePhysicsSystem1->SetActive(false);
    FForm->Free();
  }
  TEngineSide(const TEngineSide&) = delete;
  TEngineSide& operator=(const TEngineSide&) = delete;

  void Frame() {
    FForm->NorvaleViewport1->DoOnFrameTimer(nullptr);
    glFinish();
  }
  Unit1::TForm1* Form() const { return FForm; }

 private:
  static void Pump() {
    for (int i = 0; i < 8; ++i) rtl::CheckSynchronize(0);
  }
  rtl::TFakeClock& FClock;
  Unit1::TForm1* FForm = nullptr;
};

// --- The same in plain OpenGL -----------------------------------------------------------------

// --- What the engine's scene draws run, read back once with plain GL -------------------------

// One uniform of the default block: its name and the values the engine left in it.
struct TUniformValue {
  std::string Name;
  GLenum Type = 0;
  bool Integer = false;
  std::vector<float> Floats;
  std::vector<GLint> Ints;
};

struct TBlockValue {
  std::string Name;
  std::vector<unsigned char> Bytes;
};

// The program, uniforms, blocks, textures and fixed-function state of one engine draw.
struct TCapture {
  GLuint Program = 0, Framebuffer = 0;
  GLsizei Count = 0;
  std::vector<TUniformValue> Uniforms;
  std::vector<TBlockValue> Blocks;
  std::vector<std::pair<GLenum, GLuint>> Textures;  // per unit 0..7: target, texture
  GLboolean Cull = GL_FALSE, DepthTest = GL_FALSE, DepthMask = GL_TRUE, Blend = GL_FALSE;
  GLint CullMode = GL_BACK, FrontFace = GL_CCW, DepthFunc = GL_LESS;
  GLint BlendSrc = GL_ONE, BlendDst = GL_ZERO;
  GLsizei Instances = 0;
  bool InstanceMatrix = false;
  float Matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

std::vector<TCapture>* GCaptures = nullptr;
// The composite pass's light and settings block as the engine filled it.
std::vector<unsigned char>* GCompositeBlock = nullptr;
PFNGLDRAWELEMENTSPROC GDrawElements = nullptr;
PFNGLDRAWARRAYSPROC GDrawArrays = nullptr;

bool IsIntegerType(GLenum AType) {
  switch (AType) {
    case GL_INT: case GL_INT_VEC2: case GL_INT_VEC3: case GL_INT_VEC4: case GL_BOOL: case GL_BOOL_VEC2:
    case GL_BOOL_VEC3: case GL_BOOL_VEC4: case GL_UNSIGNED_INT: case GL_SAMPLER_2D: case GL_SAMPLER_CUBE:
    case GL_SAMPLER_2D_SHADOW: case GL_SAMPLER_3D: case GL_SAMPLER_2D_ARRAY:
      return true;
    default:
      return false;
  }
}

TCapture Record(GLsizei ACount) {
  TCapture c;
  GLint program = 0, framebuffer = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
  c.Program = GLuint(program);
  c.Framebuffer = GLuint(framebuffer);
  c.Count = ACount;
  GLint uniforms = 0;
  glGetProgramiv(c.Program, GL_ACTIVE_UNIFORMS, &uniforms);
  for (GLuint u = 0; u < GLuint(uniforms); ++u) {
    char name[256];
    GLint size = 0, block = -1;
    GLenum type = 0;
    glGetActiveUniform(c.Program, u, sizeof name, nullptr, &size, &type, name);
    glGetActiveUniformsiv(c.Program, 1, &u, GL_UNIFORM_BLOCK_INDEX, &block);
    if (block >= 0) continue;
    std::string base = name;
    if (base.size() > 3 && base.compare(base.size() - 3, 3, "[0]") == 0) base.resize(base.size() - 3);
    for (GLint k = 0; k < size; ++k) {
      TUniformValue v;
      v.Name = size > 1 ? base + "[" + std::to_string(k) + "]" : base;
      v.Type = type;
      v.Integer = IsIntegerType(type);
      const GLint location = glGetUniformLocation(c.Program, v.Name.c_str());
      if (location < 0) continue;
      if (v.Integer) {
        v.Ints.resize(16);
        glGetUniformiv(c.Program, location, v.Ints.data());
      } else {
        v.Floats.resize(16);
        glGetUniformfv(c.Program, location, v.Floats.data());
      }
      c.Uniforms.push_back(std::move(v));
    }
  }
  GLint blocks = 0, previous = 0;
  glGetProgramiv(c.Program, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
  glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &previous);
  for (GLuint b = 0; b < GLuint(blocks); ++b) {
    char name[256];
    glGetActiveUniformBlockName(c.Program, b, sizeof name, nullptr, name);
    GLint binding = 0, size = 0, buffer = 0;
    GLint64 start = 0;
    glGetActiveUniformBlockiv(c.Program, b, GL_UNIFORM_BLOCK_BINDING, &binding);
    glGetActiveUniformBlockiv(c.Program, b, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
    glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, GLuint(binding), &buffer);
    glGetInteger64i_v(GL_UNIFORM_BUFFER_START, GLuint(binding), &start);
    TBlockValue v;
    v.Name = name;
    v.Bytes.resize(size_t(size));
    if (buffer != 0) {
      glBindBuffer(GL_UNIFORM_BUFFER, GLuint(buffer));
      glGetBufferSubData(GL_UNIFORM_BUFFER, GLintptr(start), size, v.Bytes.data());
    }
    c.Blocks.push_back(std::move(v));
  }
  glBindBuffer(GL_UNIFORM_BUFFER, GLuint(previous));
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  for (GLuint unit = 0; unit < 8; ++unit) {
    glActiveTexture(GL_TEXTURE0 + unit);
    GLint t2 = 0, tc = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &t2);
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &tc);
    c.Textures.emplace_back(tc && !t2 ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, GLuint(tc && !t2 ? tc : t2));
  }
  glActiveTexture(GLenum(active));
  c.Cull = glIsEnabled(GL_CULL_FACE);
  c.DepthTest = glIsEnabled(GL_DEPTH_TEST);
  c.Blend = glIsEnabled(GL_BLEND);
  glGetBooleanv(GL_DEPTH_WRITEMASK, &c.DepthMask);
  glGetIntegerv(GL_CULL_FACE_MODE, &c.CullMode);
  glGetIntegerv(GL_FRONT_FACE, &c.FrontFace);
  glGetIntegerv(GL_DEPTH_FUNC, &c.DepthFunc);
  glGetIntegerv(GL_BLEND_SRC_RGB, &c.BlendSrc);
  glGetIntegerv(GL_BLEND_DST_RGB, &c.BlendDst);
  return c;
}

void CapturingDrawElements(GLenum AMode, GLsizei ACount, GLenum AType, const void* AIndices) {
  GCaptures->push_back(Record(ACount));
  GDrawElements(AMode, ACount, AType, AIndices);
}

// The screen rectangles of the passes: the composite's block is kept for the floor.
void CapturingDrawArrays(GLenum AMode, GLint AFirst, GLsizei ACount) {
  for (TBlockValue& b : Record(ACount).Blocks)
    if (b.Name == "CompositeShaderData") *GCompositeBlock = std::move(b.Bytes);
  GDrawArrays(AMode, AFirst, ACount);
}

PFNGLDRAWELEMENTSINSTANCEDPROC GDrawElementsInstanced = nullptr;
void CapturingDrawElementsInstanced(GLenum AMode, GLsizei ACount, GLenum AType, const void* AIndices, GLsizei N) {
  GCaptures->push_back(Record(ACount));
  TCapture& c = GCaptures->back();
  c.Instances = N;
  // The first instance's model matrix, from the attributes the engine feeds per instance.
  GLint previous = 0;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous);
  for (GLuint column = 0; column < 4; ++column) {
    GLint enabled = 0, buffer = 0;
    glGetVertexAttribiv(12 + column, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    glGetVertexAttribiv(12 + column, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &buffer);
    void* offset = nullptr;
    glGetVertexAttribPointerv(12 + column, GL_VERTEX_ATTRIB_ARRAY_POINTER, &offset);
    if (!enabled || !buffer) continue;
    c.InstanceMatrix = true;
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(buffer));
    glGetBufferSubData(GL_ARRAY_BUFFER, reinterpret_cast<GLintptr>(offset), 16, &c.Matrix[column * 4]);
  }
  glBindBuffer(GL_ARRAY_BUFFER, GLuint(previous));
  GDrawElementsInstanced(AMode, ACount, AType, AIndices, N);
}

// The engine's program rebuilt from the texts it compiled, with its attribute locations.
GLuint Recompile(GLuint AEngine) {
  GLuint shaders[8];
  GLsizei count = 0;
  glGetAttachedShaders(AEngine, 8, &count, shaders);
  const GLuint p = glCreateProgram();
  for (GLsizei i = 0; i < count; ++i) {
    GLint type = 0, length = 0;
    glGetShaderiv(shaders[i], GL_SHADER_TYPE, &type);
    glGetShaderiv(shaders[i], GL_SHADER_SOURCE_LENGTH, &length);
    std::string text(size_t(std::max(length, 1)), '\0');
    glGetShaderSource(shaders[i], length, nullptr, text.data());
    const char* t = text.c_str();
    const GLuint s = glCreateShader(GLenum(type));
    glShaderSource(s, 1, &t, nullptr);
    glCompileShader(s);
    glAttachShader(p, s);
    glDeleteShader(s);
  }
  GLint attributes = 0;
  glGetProgramiv(AEngine, GL_ACTIVE_ATTRIBUTES, &attributes);
  for (GLuint a = 0; a < GLuint(attributes); ++a) {
    char name[256];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveAttrib(AEngine, a, sizeof name, nullptr, &size, &type, name);
    const GLint location = glGetAttribLocation(AEngine, name);
    if (location >= 0) glBindAttribLocation(p, GLuint(location), name);
  }
  glLinkProgram(p);
  GLint linked = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &linked);
  if (!linked) throw std::runtime_error("the engine's shader texts do not link again");
  return p;
}

const char* const MeshVertex = R"(#version 430
in vec3 a_Position;
in vec3 a_Normal;
in vec2 a_TexCoord0;
uniform mat4 _MVP;
uniform mat4 _Model;
out vec3 v_Position;
out vec3 v_Normal;
out vec2 v_TexCoord;
void main() {
  vec4 world = _Model * vec4(a_Position, 1.0);
  v_Position = world.xyz;
  v_Normal = normalize(mat3(_Model) * a_Normal);
  v_TexCoord = a_TexCoord0;
  gl_Position = _MVP * vec4(a_Position, 1.0);
}
)";

// Lambert with one point light into the G-buffer; a label samples its texture instead.
const char* const MeshFragment = R"(#version 430
in vec3 v_Position;
in vec3 v_Normal;
in vec2 v_TexCoord;
uniform vec4 _Color;
uniform vec3 _Light;
uniform int _Textured;
uniform sampler2D _Texture;
layout(location = 0) out vec4 o_Albedo;
layout(location = 1) out float o_Alpha;
layout(location = 2) out vec4 o_Position;
layout(location = 3) out vec3 o_Normal;
layout(location = 4) out vec3 o_Emissive;
void main() {
  vec4 color = _Color;
  if (_Textured != 0) {
    color = texture(_Texture, v_TexCoord);
    if (color.a < 0.5) discard;
  } else {
    float d = max(dot(normalize(v_Normal), normalize(_Light - v_Position)), 0.0);
    color = vec4(color.rgb * (0.5 + 0.5 * d), 1.0);
  }
  o_Albedo = color;
  o_Alpha = 1.0;
  o_Position = vec4(v_Position, 1.0);
  o_Normal = normalize(v_Normal);
  o_Emissive = vec3(0.0);
}
)";

struct TDraw {
  GLuint Array = 0, Vertices = 0, Indices = 0, Texture = 0;
  GLenum IndexType = GL_UNSIGNED_INT;
  GLsizei Count = 0;
  TMatrix3D Model, MVP;
  float Color[4] = {1, 1, 1, 1};
  // The engine's own shading of this draw: its program rebuilt, uniforms and blocks as it set them.
  const TCapture* Engine = nullptr;
  GLuint Program = 0, Instance = 0;
  std::vector<std::pair<GLint, const TUniformValue*>> Uniforms;
  std::vector<std::pair<GLuint, GLuint>> Blocks;  // binding, buffer
};

// The G-buffer of six channels, the composite target and the FXAA target; a frame clears the
// G-buffer, draws the demo's meshes and labels, composes, smooths and reads the image back.
class TPlainSide {
 public:
  TPlainSide(Unit1::TForm1* AForm, std::vector<TCapture> ACaptures, const std::vector<unsigned char>& ACompositeBlock)
      : FCaptures(std::move(ACaptures)) {
    FMesh = glbench::Program(MeshVertex, MeshFragment);
    glBindAttribLocation(FMesh, 1, "a_Normal");
    glLinkProgram(FMesh);
    FComposite = glbench::Program(TDeferredCompositeMaterial::VertexShaderText(), TDeferredCompositeMaterial::FragmentShaderText());
    FFXAA = glbench::Program(TFXAAMaterial::VertexShaderText(), TFXAAMaterial::FragmentShaderText());
    FAlbedo = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FAccum = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FAlpha = glbench::Texture(Width, Height, GL_R16F, GL_RED, GL_HALF_FLOAT);
    FPosition = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FNormals = glbench::Texture(Width, Height, GL_RGB16F, GL_BGR, GL_HALF_FLOAT);
    FEmissive = glbench::Texture(Width, Height, GL_RGB8, GL_BGR, GL_UNSIGNED_BYTE);
    FComposed = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FFinal = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    glGenRenderbuffers(1, &FDepth);
    glBindRenderbuffer(GL_RENDERBUFFER, FDepth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, Width, Height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &FGBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    const GLuint targets[5] = {FAlbedo, FAlpha, FPosition, FNormals, FEmissive};
    for (int i = 0; i < 5; ++i) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, targets[i], 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FTranslucent);
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FAccum, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, FAlpha, 0);
    glGenFramebuffers(1, &FOut);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FComposed, 0);
    // The composite draws into the renderer's own frame buffer, depth buffer included.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FOut2);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FFinal, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The composite lights the frame with the block the engine filled (its lights and settings).
    if (ACompositeBlock.size() != sizeof(TCompositeShaderData))
      throw std::runtime_error("the engine's composite block was not recorded");
    glGenBuffers(1, &FBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, FBlock);
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(ACompositeBlock.size()), ACompositeBlock.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glGenVertexArrays(1, &FQuadArray);
    glGenBuffers(1, &FQuad);
    Collect(AForm);
    Adopt();
  }
  ~TPlainSide() {
    for (TDraw& d : FDraws) {
      glDeleteVertexArrays(1, &d.Array);
      glDeleteBuffers(1, &d.Vertices);
      glDeleteBuffers(1, &d.Indices);
      if (d.Texture) glDeleteTextures(1, &d.Texture);
      for (auto& b : d.Blocks) glDeleteBuffers(1, &b.second);
      if (d.Instance) glDeleteBuffers(1, &d.Instance);
    }
    for (auto& p : FPrograms) glDeleteProgram(p.second);
    glDeleteProgram(FMesh);
    glDeleteProgram(FComposite);
    glDeleteProgram(FFXAA);
    const GLuint textures[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive, FComposed, FFinal};
    glDeleteTextures(8, textures);
    glDeleteRenderbuffers(1, &FDepth);
    const GLuint buffers[] = {FGBuffer, FTranslucent, FOut, FOut2};
    glDeleteFramebuffers(4, buffers);
    glDeleteBuffers(1, &FBlock);
    glDeleteBuffers(1, &FQuad);
    glDeleteVertexArrays(1, &FQuadArray);
  }
  TPlainSide(const TPlainSide&) = delete;
  TPlainSide& operator=(const TPlainSide&) = delete;

  int DrawCount() const { return int(FDraws.size()); }
  int EngineShaded() const {
    return int(std::count_if(FDraws.begin(), FDraws.end(), [](const TDraw& d) { return d.Program != 0; }));
  }
  int ProgramCount() const { return int(FPrograms.size()); }
  const std::vector<std::uint32_t>& Image() const { return FImage; }

  void Frame() {
    static const GLenum draw5[5] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                    GL_COLOR_ATTACHMENT3, GL_COLOR_ATTACHMENT4};
    glViewport(0, 0, Width, Height);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    glDrawBuffers(5, draw5);
    const float black[4] = {0, 0, 0, 1}, zero[4] = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, black);
    for (int i = 1; i < 5; ++i) glClearBufferfv(GL_COLOR, i, zero);
    // Depth alone, as the renderer clears it: its stencil is kept from frame to frame.
    const float one = 1.0f;
    glClearBufferfv(GL_DEPTH, 0, &one);
    // The scene.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glUseProgram(FMesh);
    const GLint mvp = glGetUniformLocation(FMesh, "_MVP"), model = glGetUniformLocation(FMesh, "_Model"),
                color = glGetUniformLocation(FMesh, "_Color"), textured = glGetUniformLocation(FMesh, "_Textured");
    glUniform3f(glGetUniformLocation(FMesh, "_Light"), FLight.X, FLight.Y, FLight.Z);
    glUniform1i(glGetUniformLocation(FMesh, "_Texture"), 0);
    glActiveTexture(GL_TEXTURE0);
    for (const TDraw& d : FDraws) {
      if (d.Program != 0) {
        DrawAsEngine(d);
        continue;
      }
      glUseProgram(FMesh);
      glUniformMatrix4fv(mvp, 1, GL_FALSE, &d.MVP.m11);
      glUniformMatrix4fv(model, 1, GL_FALSE, &d.Model.m11);
      glUniform4fv(color, 1, d.Color);
      glUniform1i(textured, d.Texture ? 1 : 0);
      glBindTexture(GL_TEXTURE_2D, d.Texture);
      glBindVertexArray(d.Array);
      glDrawElements(GL_TRIANGLES, d.Count, d.IndexType, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    glDrawBuffers(2, draw5);
    glClearBufferfv(GL_COLOR, 0, zero);
    glClearBufferfv(GL_COLOR, 1, zero);
    glMemoryBarrier(glbench::TranslucentBeginBarrier);
    glBindVertexArray(FQuadArray);
    glBindBuffer(GL_ARRAY_BUFFER, FQuad);
    glEnableVertexAttribArray(0);
    glMemoryBarrier(glbench::TranslucentEndBarrier);
    // Composite.
    glMemoryBarrier(glbench::CompositeBarrier);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glDrawBuffers(1, draw5);
    // The composite pass clears the renderer's depth (alone) before its rectangle replaces the colour.
    glClearBufferfv(GL_DEPTH, 0, &one);
    glUseProgram(FComposite);
    const GLuint samplers[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive};
    const char* names[] = {"_AlbedoTexture", "_TranslucentAlbedoTexture", "_AlphaTexture", "_PositionTexture",
                           "_NormalsTexture", "_EmissiveTexture"};
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, samplers[i]);
      glUniform1i(glGetUniformLocation(FComposite, names[i]), i);
    }
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, FBlock);
    Rectangle(FComposite);
    // FXAA.
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glUseProgram(FFXAA);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, FComposed);
    glUniform1i(glGetUniformLocation(FFXAA, "_Input"), 0);
    Rectangle(FFXAA);
    // Read-back, rows top-down as the engine hands its image back.
    glbench::ReadTopDown(Width, Height, FReadBack, FImage);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glFinish();
  }

 private:
  // Every mesh and label of the engine's last render list, with the last frame's camera.
  void Collect(Unit1::TForm1* AForm) {
    TNorvaleViewport* viewport = AForm->NorvaleViewport1;
    fmx::TContext3D* context = viewport->GetContext();
    const TMatrix3D view = context->CurrentCameraMatrix() * context->CurrentProjectionMatrix();
    const fmx::TPoint3D light = AForm->NorvaleLight1->AbsolutePosition();
    FLight = light;
    for (fmx::TControl3D* control : viewport->RenderingList()) {
      if (!control->Visible()) continue;
      if (auto* mesh = dynamic_cast<TNorvaleMesh*>(control)) {
        // A static mesh draws from its definition's buffers, as the engine does.
        fmx::TMeshData* data = mesh->MeshData();
        fmx::TVertexBuffer* vertices = data ? data->VertexBuffer() : nullptr;
        fmx::TIndexBuffer* indices = data ? data->IndexBuffer() : nullptr;
        if (auto* def = dynamic_cast<TMeshDef*>(mesh->Def()); def && mesh->IsStatic()) {
          vertices = def->VertexSource();
          indices = def->IndexSource();
        }
        if (!vertices || !indices || vertices->Length() == 0 || indices->Length() == 0) continue;
        TDraw d;
        d.Model = mesh->GetMeshMatrix() * mesh->AbsoluteMatrix();
        d.MVP = d.Model * view;
        if (auto* source = dynamic_cast<TNorvaleDefaultMaterialSource*>(mesh->MaterialSource())) {
          const fmx::TAlphaColorF c = source->GetDiffuseF();
          d.Color[0] = c.R, d.Color[1] = c.G, d.Color[2] = c.B;
        } else {
          d.Color[0] = d.Color[1] = d.Color[2] = 0.2f;  // the plain sky
        }
        Upload(d, *vertices, *indices);
        FDraws.push_back(d);
      } else if (auto* layer = dynamic_cast<fmx::TCustomLayer3D*>(control)) {
        fmx::TBitmap* buffer = layer->Buffer();
        if (!buffer || buffer->Width() == 0) continue;
        TDraw d;
        d.Model = layer->AbsoluteMatrix();
        d.MVP = d.Model * view;
        const float w = layer->Width() / 2, h = layer->Height() / 2;
        // Position, normal, texture coordinate.
        const float v[] = {-w, -h, 0, 0, 0, -1, 0, 0, w, -h, 0, 0, 0, -1, 1, 0,
                           w,  h,  0, 0, 0, -1, 1, 1, -w, h, 0, 0, 0, -1, 0, 1};
        const std::uint32_t i[] = {0, 1, 2, 0, 2, 3};
        UploadRaw(d, v, sizeof v, 32, i, sizeof i, GL_UNSIGNED_INT, 6);
        glGenTextures(1, &d.Texture);
        glBindTexture(GL_TEXTURE_2D, d.Texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, buffer->Width(), buffer->Height(), 0, GL_BGRA, GL_UNSIGNED_BYTE,
                     buffer->Pixels().data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        FDraws.push_back(d);
      }
    }
  }
  // Each draw takes the engine draw of the same index count in the engine's order; its program
  // is compiled here from the engine's shader texts and its uniform blocks get buffers of their own.
  void Adopt() {
    std::map<GLsizei, std::vector<const TCapture*>> byCount;
    for (const TCapture& c : FCaptures) byCount[c.Count].push_back(&c);
    std::map<GLsizei, size_t> used;
    for (TDraw& d : FDraws) {
      auto& list = byCount[d.Count];
      size_t& next = used[d.Count];
      if (next >= list.size()) continue;
      const TCapture* c = list[next++];
      d.Engine = c;
      auto found = FPrograms.find(c->Program);
      if (found == FPrograms.end()) found = FPrograms.emplace(c->Program, Recompile(c->Program)).first;
      d.Program = found->second;
      if (c->InstanceMatrix) {
        glBindVertexArray(d.Array);
        glGenBuffers(1, &d.Instance);
        glBindBuffer(GL_ARRAY_BUFFER, d.Instance);
        glBufferData(GL_ARRAY_BUFFER, sizeof c->Matrix, c->Matrix, GL_STATIC_DRAW);
        for (GLuint column = 0; column < 4; ++column) {
          glVertexAttribPointer(12 + column, 4, GL_FLOAT, GL_FALSE, 64, reinterpret_cast<const void*>(16 * column));
          glVertexAttribDivisor(12 + column, 1);
          glEnableVertexAttribArray(12 + column);
        }
        glBindVertexArray(0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
      }
      for (const TUniformValue& u : c->Uniforms) {
        const GLint location = glGetUniformLocation(d.Program, u.Name.c_str());
        if (location >= 0) d.Uniforms.emplace_back(location, &u);
      }
      for (const TBlockValue& b : c->Blocks) {
        const GLuint index = glGetUniformBlockIndex(d.Program, b.Name.c_str());
        if (index == GL_INVALID_INDEX) continue;
        const GLuint binding = 8 + GLuint(d.Blocks.size());
        glUniformBlockBinding(d.Program, index, binding);
        GLuint buffer = 0;
        glGenBuffers(1, &buffer);
        glBindBuffer(GL_UNIFORM_BUFFER, buffer);
        glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(b.Bytes.size()), b.Bytes.data(), GL_STATIC_DRAW);
        d.Blocks.emplace_back(binding, buffer);
      }
      glBindBuffer(GL_UNIFORM_BUFFER, 0);
    }
  }
  // One draw with the engine's shaders, uniform values, blocks, textures and raster state.
  static void DrawAsEngine(const TDraw& d) {
    const TCapture& c = *d.Engine;
    glUseProgram(d.Program);
    c.Cull ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
    c.DepthTest ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    c.Blend ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    glCullFace(GLenum(c.CullMode));
    glFrontFace(GLenum(c.FrontFace));
    glDepthFunc(GLenum(c.DepthFunc));
    glDepthMask(c.DepthMask);
    glBlendFunc(GLenum(c.BlendSrc), GLenum(c.BlendDst));
    for (const auto& [location, u] : d.Uniforms) Set(location, *u);
    for (const auto& [binding, buffer] : d.Blocks) glBindBufferBase(GL_UNIFORM_BUFFER, binding, buffer);
    for (GLuint unit = 0; unit < c.Textures.size(); ++unit) {
      if (c.Textures[unit].second == 0) continue;
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(c.Textures[unit].first, c.Textures[unit].second);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(d.Array);
    if (c.Instances > 0)
      glDrawElementsInstanced(GL_TRIANGLES, d.Count, d.IndexType, nullptr, c.Instances);
    else
      glDrawElements(GL_TRIANGLES, d.Count, d.IndexType, nullptr);
  }
  static void Set(GLint ALocation, const TUniformValue& U) {
    const float* f = U.Floats.data();
    const GLint* i = U.Ints.data();
    switch (U.Type) {
      case GL_FLOAT: glUniform1fv(ALocation, 1, f); break;
      case GL_FLOAT_VEC2: glUniform2fv(ALocation, 1, f); break;
      case GL_FLOAT_VEC3: glUniform3fv(ALocation, 1, f); break;
      case GL_FLOAT_VEC4: glUniform4fv(ALocation, 1, f); break;
      case GL_FLOAT_MAT3: glUniformMatrix3fv(ALocation, 1, GL_FALSE, f); break;
      case GL_FLOAT_MAT4: glUniformMatrix4fv(ALocation, 1, GL_FALSE, f); break;
      case GL_INT_VEC2: case GL_BOOL_VEC2: glUniform2iv(ALocation, 1, i); break;
      case GL_INT_VEC3: case GL_BOOL_VEC3: glUniform3iv(ALocation, 1, i); break;
      case GL_INT_VEC4: case GL_BOOL_VEC4: glUniform4iv(ALocation, 1, i); break;
      case GL_UNSIGNED_INT: glUniform1uiv(ALocation, 1, reinterpret_cast<const GLuint*>(i)); break;
      default:
        if (U.Integer) glUniform1iv(ALocation, 1, i);
        break;
    }
  }
  void Upload(TDraw& ADraw, const fmx::TVertexBuffer& AVertices, const fmx::TIndexBuffer& AIndices) {
    std::vector<float> v;
    for (int k = 0; k < AVertices.Length(); ++k) {
      const fmx::TPoint3D p = AVertices.Vertices(k), n = AVertices.Normals(k);
      const fmx::TPointF t = AVertices.TexCoord0(k);
      v.insert(v.end(), {p.X, p.Y, p.Z, n.X, n.Y, n.Z, t.X, t.Y});
    }
    const GLenum type = AIndices.IndexSize() == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
    UploadRaw(ADraw, v.data(), v.size() * sizeof(float), 32, AIndices.Buffer(), size_t(AIndices.Size()), type,
              AIndices.Length());
  }
  void UploadRaw(TDraw& ADraw, const void* AVertices, size_t AVertexBytes, GLsizei AStride, const void* AIndices,
                 size_t AIndexBytes, GLenum AIndexType, GLsizei ACount) {
    glGenVertexArrays(1, &ADraw.Array);
    glBindVertexArray(ADraw.Array);
    glGenBuffers(1, &ADraw.Vertices);
    glBindBuffer(GL_ARRAY_BUFFER, ADraw.Vertices);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(AVertexBytes), AVertices, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, AStride, nullptr);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, AStride, reinterpret_cast<const void*>(12));
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, AStride, reinterpret_cast<const void*>(24));
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(6);
    glGenBuffers(1, &ADraw.Indices);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ADraw.Indices);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(AIndexBytes), AIndices, GL_STATIC_DRAW);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    ADraw.IndexType = AIndexType;
    ADraw.Count = ACount;
  }
  // The screen rectangle with the texture coordinates the passes give it.
  void Rectangle(GLuint AProgram) {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(AProgram, "_ModelViewProjMatrix"), 1, GL_FALSE, identity);
    const float v[] = {-1, 1, 0, 0, 1, 1, 1, 0, 1, 1, -1, -1, 0, 0, 0, 1, -1, 0, 1, 0};
    glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(6);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(6);
  }

  std::vector<TCapture> FCaptures;
  std::map<GLuint, GLuint> FPrograms;  // engine program, its rebuilt twin
  std::vector<TDraw> FDraws;
  fmx::TPoint3D FLight;
  GLuint FMesh = 0, FComposite = 0, FFXAA = 0;
  GLuint FAlbedo = 0, FAccum = 0, FAlpha = 0, FPosition = 0, FNormals = 0, FEmissive = 0, FComposed = 0, FFinal = 0;
  GLuint FDepth = 0, FGBuffer = 0, FTranslucent = 0, FOut = 0, FOut2 = 0, FBlock = 0, FQuadArray = 0, FQuad = 0;
  std::vector<std::uint32_t> FImage;
  std::vector<std::uint32_t> FReadBack;  // the read-back as GL hands it, rows bottom-up
};

size_t Colours(std::vector<std::uint32_t> AImage) {
  for (std::uint32_t& p : AImage) p &= 0x00FFFFFFu;
  std::sort(AImage.begin(), AImage.end());
  return size_t(std::unique(AImage.begin(), AImage.end()) - AImage.begin());
}

// The median time of one frame over AFrames frames, in milliseconds.
double MedianFrame(const std::function<void()>& AFrame, int AFrames) {
  AFrame();  // switching sides costs the driver a frame of its own
  std::vector<double> times;
  for (int i = 0; i < AFrames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    AFrame();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return glbench::Median(times);
}

int Run(int AFrames, int ARuns) {
  rtl::TFakeClockScope clock;
  TEngineSide engine(*clock);
  engine.Frame();  // the render list and camera the plain side copies
  // One more frame with every indexed draw recorded (program, uniform values, blocks, textures)
  // and the composite pass's block.
  std::vector<TCapture> captures;
  std::vector<unsigned char> compositeBlock;
  GCaptures = &captures;
  GCompositeBlock = &compositeBlock;
  GDrawArrays = epoxy_glDrawArrays;
  epoxy_glDrawArrays = CapturingDrawArrays;
  GDrawElements = epoxy_glDrawElements;
  epoxy_glDrawElements = CapturingDrawElements;
  GDrawElementsInstanced = epoxy_glDrawElementsInstanced;
  epoxy_glDrawElementsInstanced = CapturingDrawElementsInstanced;
  engine.Frame();
  epoxy_glDrawElements = GDrawElements;
  epoxy_glDrawElementsInstanced = GDrawElementsInstanced;
  epoxy_glDrawArrays = GDrawArrays;
  GCaptures = nullptr;
  GCompositeBlock = nullptr;
  const size_t recorded = captures.size();
  TPlainSide plain(engine.Form(), std::move(captures), compositeBlock);
  // The floor draws each mesh and label once: so must the recorded engine frame.
  if (recorded != size_t(plain.DrawCount())) {
    std::fprintf(stderr, "one engine frame made %zu indexed draws for %d meshes and labels\n", recorded,
                 plain.DrawCount());
    return 1;
  }
  std::printf("demo frame at %dx%d after START: %d meshes and labels in the plain floor, %d of them with the "
              "engine's shaders (%d programs)\n",
              Width, Height, plain.DrawCount(), plain.EngineShaded(), plain.ProgramCount());
  // A loose agreement check: the floor's image has about as many colours as the engine's.
  plain.Frame();
  std::vector<std::uint32_t> engineImage;
  if (fmx::TBitmap* bitmap = engine.Form()->NorvaleViewport1->Bitmap()) {
    const auto& pixels = bitmap->Pixels();
    engineImage.resize(pixels.size() * sizeof(pixels[0]) / 4);
    std::memcpy(engineImage.data(), pixels.data(), engineImage.size() * 4);
  }
  const size_t engineColours = Colours(engineImage), plainColours = Colours(plain.Image());
  std::printf("  colours in the image: demo %zu, plain GL floor %zu\n", engineColours, plainColours);
  if (plainColours * 2 < engineColours || engineColours * 2 < plainColours) {
    std::fprintf(stderr, "the plain floor's image does not look like the demo's\n");
    return 1;
  }
  std::vector<double> ratios;
  for (int run = 0; run < ARuns; ++run) {
    double e = 0, p = 0;
    if (run % 2 == 0) {
      e = MedianFrame([&] { engine.Frame(); }, AFrames);
      p = MedianFrame([&] { plain.Frame(); }, AFrames);
    } else {
      p = MedianFrame([&] { plain.Frame(); }, AFrames);
      e = MedianFrame([&] { engine.Frame(); }, AFrames);
    }
    ratios.push_back(e / p);
    std::printf("  run %d: demo frame %.3f ms, plain GL floor %.3f ms (medians of %d frames), ratio %.3f\n", run + 1,
                e, p, AFrames, e / p);
  }
  std::printf("  median ratio of %d runs: %.3f\n", ARuns, glbench::Median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 200, runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--frames=", 0) == 0) {
      frames = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else {
      std::fprintf(stderr, "usage: %s [--frames=N] [--runs=N]\n", argv[0]);
      return 2;
    }
  }
  const glbench::TGLContextScope context;
  if (!context.Up()) {
    std::fprintf(stderr, "no OpenGL context: %s\n", context.Failure().c_str());
    return 1;
  }
  try {
    return Run(frames, runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
