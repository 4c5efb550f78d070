// The render context's draw path against the same work in plain OpenGL, in one program on
// the one GL context: many small draws from a mesh buffer (a matrix and a colour per draw),
// a clear with the read-back of a 1280x640 target, and a demo-sized frame (a six-target
// G-buffer, a full-screen composite, an FXAA pass and the read-back). For each the program
//   - checks that both sides produce the same image, byte for byte;
//   - counts the GL calls each side makes (a wrapper around libepoxy's entry points,
//     installed only for the counting pass);
//   - times both sides in interleaved rounds (engine first in one round, plain first in
//     the next) and prints the medians of the wall clock, of the process's CPU time (the
//     rasterizer's threads included) and of the submitting thread's CPU time, and their
//     ratios; the limit applies to the wall clock.
// Every timed frame ends with glFinish (the read-back frames wait in glReadPixels), so the
// times include the rasterizer's work and not only the submission.
//
//   context_drawpath_bench [--rounds=N] [--scenario=NAME]...
//
// The exit code is 1 when the two images of a scenario differ or there is no GL context.
#include <epoxy/gl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Norvale.Context.Buffers.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Context3D.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"
#include "fmx/Textures.h"
#include "gl/GLContext.h"

using namespace Norvale;

namespace {

// --- GL call counter ---------------------------------------------------------------------------

// libepoxy reaches every entry point through a global function pointer (epoxy_glXxx), which
// starts as a resolver that stores the resolved function in the pointer and calls through
// the pointer. The counter swaps in a wrapper per entry point; the wrapper puts the function
// it stands for back into the pointer for the call (so a resolver finds itself there), and
// takes what the pointer holds afterwards as the function to call next time.
std::uint64_t GGLCalls = 0;
// With NV_GL_TRACE set, the counted calls of the per-frame count are also written out.
bool GGLTrace = false;

// Only declared; the partial specialisation below matches when F is a function pointer and splits
// it into its return type R and argument types A.
template <auto& F, class P = std::remove_reference_t<decltype(F)>>
struct TCounted;

template <auto& F, class R, class... A>
struct TCounted<F, R (*)(A...)> {
  // Each distinct entry point F gets its own Real and Name, because F is a template argument. Real
  // stays null until Install copies the pointer's current value.
  static inline R (*Real)(A...) = nullptr;
  static inline const char* Name = "";
  static R Call(A... AArgs) {
    ++GGLCalls;
    if (GGLTrace) std::fprintf(stderr, "  %s\n", Name);
    // The function this wrapper stands for goes back into the epoxy pointer before the call. If
    // Real is still libepoxy's resolver, the resolver then writes the resolved function into F and
    // calls through F, reaching the real function rather than this wrapper again.
    F = Real;
    // The destructor runs once Real has returned, and also when it throws. Whatever F holds then
    // becomes Real: after a resolver ran, that is the resolved function. The wrapper is then put
    // back in F.
    struct TAdopt {
      ~TAdopt() {
        Real = F;
        F = &Call;
      }
    } adopt;
    // Real is read at call time. The result is built before TAdopt's destructor swaps the pointers
    // back.
    return Real(AArgs...);
  }
  static void Install(const char* AName) {
    Name = AName;
    // A second Install on the same entry point leaves Real as it is; otherwise Real would become
    // Call itself and every call would recurse.
    if (F == &Call) return;
    Real = F;
    F = &Call;
  }
  static void Remove() {
    // Restores only while the wrapper is installed, so calling Remove without Install, or twice,
    // changes nothing.
    if (F == &Call) F = Real;
  }
};

// Only calls through these entry points are counted. Calls made through others, such as
// glGenBuffers or glGetShaderiv, are not counted.
#define NV_GL_COUNTED(X)                                                                                          \
  X(glActiveTexture) X(glBindBuffer) X(glBindBufferBase) X(glBindFramebuffer) X(glBindImageTexture)              \
  X(glBindRenderbuffer) X(glBindTexture) X(glBindVertexArray) X(glBlendEquationSeparate)                         \
  X(glBlendEquationSeparatei) X(glBlendFuncSeparate) X(glBlendFuncSeparatei) X(glBufferData)                     \
  X(glCheckFramebufferStatus) X(glClear) X(glClearBufferfv) X(glClearBufferiv) X(glClearColor) X(glClearDepthf)  \
  X(glClearStencil) X(glColor4f) X(glColorMask) X(glCullFace) X(glDeleteVertexArrays) X(glDepthFunc)            \
  X(glDepthMask) X(glDisable) X(glDisableVertexAttribArray) X(glDisablei) X(glDrawArrays)                       \
  X(glDrawArraysInstanced) X(glDrawBuffers) X(glDrawElements) X(glDrawElementsInstanced) X(glEnable)            \
  X(glEnableVertexAttribArray) X(glEnablei) X(glFinish) X(glFrontFace) X(glGenVertexArrays)                     \
  X(glGetBooleanv) X(glGetError) X(glGetIntegerv) X(glIsBuffer) X(glIsProgram) X(glLineWidth) X(glPixelStorei)  \
  X(glReadPixels) X(glUniform1f) X(glUniform1i) X(glUniform1iv) X(glUniform2f) X(glUniform3f) X(glUniform4fv)   \
  X(glUniformMatrix4fv) X(glUseProgram) X(glVertexAttribDivisor) X(glVertexAttribPointer) X(glViewport)         \
  X(glUniformBlockBinding) X(glBegin) X(glEnd) X(glVertex2f) X(glMatrixMode) X(glPushMatrix) X(glPopMatrix)     \
  X(glLoadIdentity) X(glOrtho) X(glGetUniformLocation) X(glFramebufferTexture2D)

// For glClear this expands to TCounted<epoxy_glClear>::Install("glClear"). epoxy_glClear is
// libepoxy's global pointer, bound to the template's reference parameter.
#define NV_INSTALL(name) TCounted<epoxy_##name>::Install(#name);
#define NV_REMOVE(name) TCounted<epoxy_##name>::Remove();

// Counts the GL calls of its lifetime.
class TGLCallCount {
 public:
  TGLCallCount() {
    // The wrappers go in before the start is read, so only calls made after construction are
    // counted.
    NV_GL_COUNTED(NV_INSTALL)
    FStart = GGLCalls;
  }
  // GGLCalls itself keeps growing across counters, which is why Calls subtracts the value at
  // construction.
  ~TGLCallCount() { NV_GL_COUNTED(NV_REMOVE) }
  TGLCallCount(const TGLCallCount&) = delete;
  TGLCallCount& operator=(const TGLCallCount&) = delete;
  std::uint64_t Calls() const { return GGLCalls - FStart; }

 private:
  std::uint64_t FStart = 0;
};

// --- Common pieces ----------------------------------------------------------------------------

constexpr int TargetWidth = 1280;
constexpr int TargetHeight = 640;

using TImage = std::vector<std::uint32_t>;  // BGRA, rows top-down

// ACount pixels from ASource to ATarget with red and blue swapped (RGBA to BGRA), four at a
// time where SSE2 is there.
void SwapRedBlue(std::uint32_t* __restrict ATarget, const std::uint32_t* __restrict ASource, std::size_t ACount) {
  // Vector loop for the largest multiple of 4, then scalar for the rest: ACount 1281 gives whole
  // 1280 and one scalar pixel. Source and target must not overlap (__restrict).
  std::size_t i = 0;
#if defined(__SSE2__)
  // Keeps green (bits 8-15) and alpha (bits 24-31) where they are.
  const __m128i greenAlpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low = _mm_set1_epi32(0xFF);
  const std::size_t whole = ACount - ACount % 4;
  for (; i < whole; i += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ASource + i));
    // Red moves from bits 16-23 down to 0-7 and blue from 0-7 up to 16-23. Example: 0xAABBCCDD
    // becomes 0xAADDCCBB.
    const __m128i red = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    const __m128i blue = _mm_slli_epi32(_mm_and_si128(p, low), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ATarget + i),
                     _mm_or_si128(_mm_and_si128(p, greenAlpha), _mm_or_si128(red, blue)));
  }
#endif
  for (; i < ACount; ++i) {
    const std::uint32_t p = ASource[i];
    ATarget[i] = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
  }
}

// Plain GL's read-back of the bound frame buffer into a top-down BGRA image: it reads the
// format the target holds (as the driver reports it) and turns the rows around, swapping
// red and blue on the way when the target holds RGBA.
void PlainReadBack(std::vector<std::uint32_t>& AScratch, TImage& AImage) {
  // 1280 x 640 = 819,200 pixels, one 32-bit word each.
  const std::size_t count = static_cast<std::size_t>(TargetWidth) * TargetHeight;
  AScratch.resize(count);
  AImage.resize(count);
  GLint format = 0, type = 0;
  glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &format);
  glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &type);
  // Both reported types count as BGRA; the read itself always asks for GL_UNSIGNED_BYTE. Any other
  // format is read as RGBA and swapped below.
  const bool bgra = format == GL_BGRA && (type == GL_UNSIGNED_BYTE || type == GL_UNSIGNED_INT_8_8_8_8_REV);
  // With 4-byte pixels and alignment 4, rows carry no padding, so each row is exactly TargetWidth
  // words, as the row arithmetic below assumes.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, TargetWidth, TargetHeight, bgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, AScratch.data());
  // Scratch row y comes bottom-up and goes to image row TargetHeight - 1 - y: scratch row 0 lands
  // in image row 639.
  for (int y = 0; y < TargetHeight; ++y) {
    const std::uint32_t* source = AScratch.data() + static_cast<std::size_t>(y) * TargetWidth;
    std::uint32_t* target = AImage.data() + static_cast<std::size_t>(TargetHeight - 1 - y) * TargetWidth;
    if (bgra)
      std::memcpy(target, source, static_cast<std::size_t>(TargetWidth) * 4);
    else
      SwapRedBlue(target, source, TargetWidth);
  }
}

GLuint CompileStage(GLenum AType, const char* ASource) {
  const GLuint shader = glCreateShader(AType);
  glShaderSource(shader, 1, &ASource, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // The info log (zeroed buffer, at most 2047 characters plus the terminator) goes into the
  // exception text.
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    throw std::runtime_error(std::string("plain GL shader: ") + log);
  }
  return shader;
}

// A plain program with the engine's fixed attribute locations.
GLuint PlainProgram(const char* AVertex, const char* APixel) {
  const GLuint vs = CompileStage(GL_VERTEX_SHADER, AVertex);
  const GLuint ps = CompileStage(GL_FRAGMENT_SHADER, APixel);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, ps);
  // All 13 engine attribute names are bound to locations 0-12 before linking, so the plain vertex
  // arrays below can use the indices the engine's declarations use.
  for (GLuint i = 0; i < 13; ++i) glBindAttribLocation(program, i, ShaderAttributeNames[i]);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(ps);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  // Link status is checked after the shaders are flagged for deletion; they live on attached to
  // the program.
  if (!ok) throw std::runtime_error("plain GL program does not link");
  return program;
}

// A colour texture as the engine makes a framework render target: RGBA8, linear, repeating.
GLuint PlainTarget() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Same filtering and wrap as the engine's render target. The composite and FXAA passes sample
  // these textures, and their edge texels depend on the wrap mode, so a difference here would
  // change the compared image.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  // Storage only, no pixels uploaded; each frame clears it.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, TargetWidth, TargetHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

GLuint PlainDepthBuffer() {
  GLuint buffer = 0;
  glGenRenderbuffers(1, &buffer);
  glBindRenderbuffer(GL_RENDERBUFFER, buffer);
  // One DEPTH24_STENCIL8 renderbuffer, attached below as both the depth and the stencil
  // attachment.
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, TargetWidth, TargetHeight);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  return buffer;
}

// A plain frame buffer with the given colour textures and, optionally, a depth buffer.
GLuint PlainFrameBuffer(const std::vector<GLuint>& AColors, GLuint ADepth) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  for (std::size_t i = 0; i < AColors.size(); ++i)
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), GL_TEXTURE_2D, AColors[i], 0);
  if (ADepth) {
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, ADepth);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, ADepth);
  }
  // Completeness is checked while the new frame buffer is bound.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    throw std::runtime_error("plain GL frame buffer incomplete");
  // Unbound afterwards, so later plain code starts from the default frame buffer.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return fbo;
}

// Plain GL code hands the context back: it unbinds what it bound, and the context learns
// that the bindings it remembers may have changed.
void PlainDone() {
  // Unbinding comes first and the engine is told last, so every change to the bindings has been
  // made by the time it is told.
  glBindVertexArray(0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  TNorvaleContextOpenGLES::ForgetGLBindings();
}

// An off-screen engine context drawing into its own render-target texture.
class TTargetContext {
 public:
  TTargetContext() {
    // Size and render-target style are set before the context is created from the texture.
    FTexture.SetSize(TargetWidth, TargetHeight);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  }
  TNorvaleContext* operator->() const { return FContext.get(); }
  TNorvaleContext* Get() const { return FContext.get(); }
  void ReadBack(TImage& AImage) {
    AImage.resize(static_cast<std::size_t>(TargetWidth) * TargetHeight);
    // Pitch is TargetWidth * 4 bytes: one row of 32-bit pixels with no padding, matching TImage.
    FContext->CopyToBits(AImage.data(), TargetWidth * 4, fmx::TRect::Create(0, 0, TargetWidth, TargetHeight));
  }

 private:
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
};

rtl::TOwned<fmx::TContextShader> MakeStage(fmx::TContextShaderKind AKind, const std::string& AName, const char* ASource,
                                           fmx::TContextShaderVariables AVariables) {
  // Each stage has one GLSL source carrying its variables.
  return rtl::TOwned<fmx::TContextShader>(fmx::TContextShader::Create(
      AKind, AName,
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(ASource), std::move(AVariables))}));
}

// A vertex and pixel stage pair; the cached program goes with them.
struct TStagePair {
  rtl::TOwned<fmx::TContextShader> VS;
  rtl::TOwned<fmx::TContextShader> PS;
  TStagePair(const std::string& AName, const char* AVertex, fmx::TContextShaderVariables AVertexVariables,
             const char* APixel, fmx::TContextShaderVariables APixelVariables)
      : VS(MakeStage(fmx::TContextShaderKind::VertexShader, AName + ".VS", AVertex, std::move(AVertexVariables))),
        PS(MakeStage(fmx::TContextShaderKind::PixelShader, AName + ".PS", APixel, std::move(APixelVariables))) {}
  // The context's cached program for this pair is removed in the body, while both stages still
  // exist; the members are freed after it.
  ~TStagePair() { TNorvaleContext::RemoveProgram(VS.get(), PS.get()); }
  TStagePair(const TStagePair&) = delete;
  TStagePair& operator=(const TStagePair&) = delete;
};

using fmx::TContextShaderVariable;
using K = fmx::TContextShaderVariableKind;

// A material drawing with one colour and the model matrix as the whole transform, as a
// scene object's material applies itself before its mesh draws.
class TColorMeshMaterial : public fmx::TMaterial {
 public:
  // Holds a reference, so the stage pair must outlive the material. Both scenarios declare the
  // pair before the material, so it is built first and destroyed after it.
  explicit TColorMeshMaterial(const TStagePair& AStages) : FStages(AStages) {}
  void SetColor(fmx::TAlphaColor AValue) { FColor = AValue; }

 protected:
  void DoApply(fmx::TContext3D* AContext) override {
    auto* context = static_cast<TNorvaleContext*>(AContext);
    context->SetShaders(FStages.VS.get(), FStages.PS.get());
    // The current matrix is whatever SetMatrix set before the draw, so MVP is the object's own
    // matrix, with no separate view or projection.
    context->SetShaderVariable("MVP", context->CurrentMatrix(), true);
    context->SetShaderVariable("Color", FColor);
  }
  void DoReset(fmx::TContext3D*) override {}

 private:
  const TStagePair& FStages;
  fmx::TAlphaColor FColor = fmx::claWhite;
};

void ColorFloats(fmx::TAlphaColor AColor, GLfloat AOut[4]) {
  // Channels come out in R, G, B, A order, as glUniform4fv and glClearColor take them.
  const fmx::TAlphaColorF c = fmx::TAlphaColorF::Create(AColor);
  AOut[0] = c.R;
  AOut[1] = c.G;
  AOut[2] = c.B;
  AOut[3] = c.A;
}

// A cube of 24 vertices (position and normal) and 36 indices.
struct TMeshVertex {
  float X, Y, Z, NX, NY, NZ;
};
const fmx::TVertexDeclaration MeshDeclaration = {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Normal, 12}};

void MakeCube(std::vector<TMeshVertex>& AVertices, std::vector<std::uint16_t>& AIndices) {
  struct TFace {
    float N[3], U[3], V[3];
  };
  // Each face has a normal N and two in-plane axes U and V. A corner is (N + U*cu + V*cv) / 2,
  // which spans ±0.5: face 0 with corner (-1, -1) gives (-0.5, -0.5, 0.5).
  static constexpr TFace faces[6] = {{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
                                     {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
                                     {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  static constexpr float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  AVertices.clear();
  AIndices.clear();
  for (int f = 0; f < 6; ++f) {
    const TFace& face = faces[f];
    for (const auto& c : corners) {
      TMeshVertex v{};
      v.X = 0.5f * (face.N[0] + face.U[0] * c[0] + face.V[0] * c[1]);
      v.Y = 0.5f * (face.N[1] + face.U[1] * c[0] + face.V[1] * c[1]);
      v.Z = 0.5f * (face.N[2] + face.U[2] * c[0] + face.V[2] * c[1]);
      v.NX = face.N[0];
      v.NY = face.N[1];
      v.NZ = face.N[2];
      AVertices.push_back(v);
    }
    // Two triangles per face, (0,1,2) and (0,2,3), offset by f*4: face 5 uses vertices 20-23. That
    // makes 36 indices, well inside uint16.
    for (int k : {0, 1, 2, 0, 2, 3}) AIndices.push_back(static_cast<std::uint16_t>(f * 4 + k));
  }
}

// A mesh buffer holding the cube, its own static buffer.
rtl::TOwned<TMeshBufferObject> CubeMeshBuffer(const std::vector<TMeshVertex>& AVertices,
                                               const std::vector<std::uint16_t>& AIndices) {
  rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
  mesh->SetStaticBuffer(mesh.get());
  // 24 vertices of 24 bytes (six floats) make 576 bytes; then 36 indices of 2 bytes make 72 bytes.
  mesh->PushData(TMeshBufferComponent::All, AVertices.data(),
                 static_cast<NativeInt>(AVertices.size() * sizeof(TMeshVertex)));
  mesh->PushData(TMeshBufferComponent::Indices, AIndices.data(),
                 static_cast<NativeInt>(AIndices.size() * sizeof(std::uint16_t)));
  return mesh;
}

// The same cube for plain GL: one vertex array object with its buffers.
struct TPlainMesh {
  GLuint VAO = 0, VBO = 0, IBO = 0;
  GLsizei IndexCount = 0;
  TPlainMesh(const std::vector<TMeshVertex>& AVertices, const std::vector<std::uint16_t>& AIndices) {
    glGenVertexArrays(1, &VAO);
    glBindVertexArray(VAO);
    glGenBuffers(1, &VBO);
    glBindBuffer(GL_ARRAY_BUFFER, VBO);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(AVertices.size() * sizeof(TMeshVertex)), AVertices.data(),
                 GL_STATIC_DRAW);
    // Stride 24: attribute 0 is the position at offset 0 and attribute 1 the normal at offset 12,
    // the same offsets as MeshDeclaration.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(TMeshVertex), nullptr);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(TMeshVertex), reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(1);
    glGenBuffers(1, &IBO);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, IBO);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(AIndices.size() * sizeof(std::uint16_t)),
                 AIndices.data(), GL_STATIC_DRAW);
    // The VAO is unbound before anything else, so the element buffer stays recorded in it.
    // GL_ELEMENT_ARRAY_BUFFER is never unbound while the VAO is bound, since that would clear its
    // index buffer.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    IndexCount = static_cast<GLsizei>(AIndices.size());
  }
  // Runs GL calls, so the context must still be current when a TPlainMesh is destroyed.
  ~TPlainMesh() {
    glDeleteVertexArrays(1, &VAO);
    glDeleteBuffers(1, &VBO);
    glDeleteBuffers(1, &IBO);
  }
  TPlainMesh(const TPlainMesh&) = delete;
  TPlainMesh& operator=(const TPlainMesh&) = delete;
};

// --- Scenarios ---------------------------------------------------------------------------------

// One scenario: the engine's frame and plain GL's, each able to read its image back.
class TScenario {
 public:
  virtual ~TScenario() = default;
  virtual std::string Name() const = 0;
  // The Frame methods are what Run times; the Image methods make the images Run compares.
  virtual void EngineFrame() = 0;
  virtual void PlainFrame() = 0;
  virtual void EngineImage(TImage& AImage) = 0;
  virtual void PlainImage(TImage& AImage) = 0;
  // Draws per frame (for calls per draw; 0: not a draw loop) and frames per timed round.
  virtual int DrawsPerFrame() const { return 0; }
  virtual int FramesPerRound() const = 0;
  // The GL calls of the per-draw part alone, measured on a frame of AFrames draws less one
  // without draws (the scene around the draws is the same).
  virtual std::uint64_t EngineCallsPerDraw() { return 0; }
  virtual std::uint64_t PlainCallsPerDraw() { return 0; }
  // The ratio the engine must stay within.
  virtual double Limit() const = 0;
};

const char* const LoopVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "uniform mat4 _MVP;\n"
    "void main() { gl_Position = _MVP * vec4(a_Position, 1.0); }\n";
const char* const LoopPixelSource =
    "#version 430\n"
    "uniform vec4 _Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = _Color; }\n";

// N small cubes in a grid over the whole target, each with its own matrix and colour.
class TDrawLoop : public TScenario {
 public:
  explicit TDrawLoop(int ADraws)
      : FDraws(ADraws),
        FStages("DrawLoop", LoopVertexSource, {TContextShaderVariable::Create("MVP", K::Matrix, 0, 1)},
                LoopPixelSource, {TContextShaderVariable::Create("Color", K::Vector, 0, 1)}),
        FMaterial(FStages) {
    MakeCube(FVertices, FIndices);
    FMesh = CubeMeshBuffer(FVertices, FIndices);
    // Columns ≈ sqrt(2N), so the cells come out near square on the 2:1 target. For 1000 draws:
    // sqrt(2000) = 44.7, giving 45 columns and ceil(1000/45) = 23 rows. Cells are 1280/45 ≈ 28.4
    // by 640/23 ≈ 27.8 pixels.
    const int columns = static_cast<int>(std::lround(std::sqrt(ADraws * 2.0)));
    const int rows = (ADraws + columns - 1) / columns;
    const float cellX = 2.0f / static_cast<float>(columns), cellY = 2.0f / static_cast<float>(rows);
    // One rotation is shared by every cube; only scale and placement vary per cell.
    const fmx::TMatrix3D turn = fmx::TMatrix3D::CreateRotationX(0.5f) * fmx::TMatrix3D::CreateRotationY(0.7f);
    for (int i = 0; i < ADraws; ++i) {
      const int column = i % columns, row = i / columns;
      // The cube takes 60% of its cell on x and y, leaving gaps between neighbours; z is squashed
      // to 0.05.
      const fmx::TMatrix3D scale = fmx::TMatrix3D::CreateScaling({cellX * 0.6f, cellY * 0.6f, 0.05f});
      const fmx::TMatrix3D place = fmx::TMatrix3D::CreateTranslation(
          {-1.0f + cellX * (static_cast<float>(column) + 0.5f), -1.0f + cellY * (static_cast<float>(row) + 0.5f), 0});
      FMatrices.push_back(turn * scale * place);
      // Each channel stays in 40..239. For i = 1: (77, 131, 93).
      FColors.push_back(fmx::MakeAlphaColor(static_cast<std::uint8_t>(40 + (i * 37) % 200),
                                            static_cast<std::uint8_t>(40 + (i * 91) % 200),
                                            static_cast<std::uint8_t>(40 + (i * 53) % 200)));
    }
    // Plain GL: the same program, a vertex array object and a frame buffer of the same kind.
    FProgram = PlainProgram(LoopVertexSource, LoopPixelSource);
    // The shader text names the uniforms _MVP and _Color; the plain side looks them up by those
    // names.
    FMVP = glGetUniformLocation(FProgram, "_MVP");
    FColor = glGetUniformLocation(FProgram, "_Color");
    FPlainMesh = std::make_unique<TPlainMesh>(FVertices, FIndices);
    FTexture = PlainTarget();
    FDepth = PlainDepthBuffer();
    FFBO = PlainFrameBuffer({FTexture}, FDepth);
  }
  // Plain objects are deleted in the body, while the context is current. The engine members are
  // then destroyed in reverse declaration order: mesh, material and stages before FContext.
  ~TDrawLoop() override {
    FPlainMesh.reset();
    glDeleteFramebuffers(1, &FFBO);
    glDeleteRenderbuffers(1, &FDepth);
    glDeleteTextures(1, &FTexture);
    glDeleteProgram(FProgram);
  }

  std::string Name() const override { return "draw loop, " + std::to_string(FDraws) + " draws"; }
  int DrawsPerFrame() const override { return FDraws; }
  // About 20,000 draws per round: 1000 draws give 20 frames and 10,000 draws give 2. The max keeps
  // draw counts above 20,000 from giving 0 frames.
  int FramesPerRound() const override { return std::max(1, 20000 / FDraws); }
  // Bound on the engine/plain ratio of the wall-clock medians.
  double Limit() const override { return 1.1; }

  void EngineFrame() override {
    EngineScene(FDraws);
    // glFinish makes the timed frame include the rasterizer's work, not only submission.
    glFinish();
  }
  void PlainFrame() override {
    PlainScene(FDraws);
    glFinish();
  }
  void EngineImage(TImage& AImage) override {
    EngineScene(FDraws);
    FContext.ReadBack(AImage);
  }
  void PlainImage(TImage& AImage) override {
    // PlainDone waits until after the read-back, which needs FFBO bound.
    PlainScene(FDraws, false);
    glBindFramebuffer(GL_FRAMEBUFFER, FFBO);
    PlainReadBack(FScratch, AImage);
    PlainDone();
  }
  std::uint64_t EngineCallsPerDraw() override {
    EngineScene(1);  // the program is current and the mesh known, as in every frame after the first
    std::uint64_t all = 0, none = 0;
    {
      TGLCallCount count;
      EngineScene(FDraws);
      all = count.Calls();
    }
    {
      TGLCallCount count;
      EngineScene(0);
      none = count.Calls();
    }
    // The zero-draw frame holds the scene around the draws, so the difference is the draw loop
    // alone. For example, all 5,010 and none 10 over 1,000 draws gives 5. Integer division drops
    // any remainder.
    return (all - none) / static_cast<std::uint64_t>(FDraws);
  }
  std::uint64_t PlainCallsPerDraw() override {
    // PlainScene binds its frame buffer, program and VAO every time, so its first frame counts the
    // same as any later one and needs no priming frame.
    std::uint64_t all = 0, none = 0;
    {
      TGLCallCount count;
      PlainScene(FDraws);
      all = count.Calls();
    }
    {
      TGLCallCount count;
      PlainScene(0);
      none = count.Calls();
    }
    return (all - none) / static_cast<std::uint64_t>(FDraws);
  }

 private:
  void EngineScene(int ADraws) {
    TNorvaleContext* ctx = FContext.Get();
    // A failed BeginScene throws; main catches it, reports it and stops the remaining scenarios.
    if (!ctx->BeginScene()) throw std::runtime_error("BeginScene failed");
    // Colour and depth are cleared every frame, so both sides start from black and depth 1, as
    // PlainScene's glClear does.
    ctx->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::claBlack, 1.0f, 0);
    // Depth test and writes on, both faces drawn and no blending: the states PlainScene sets with
    // glEnable and glDisable.
    ctx->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn,
                           fmx::TContextState::csAllFace, fmx::TContextState::csAlphaBlendOff});
    for (int i = 0; i < ADraws; ++i) {
      // DoApply reads the current matrix and FColor, so both are set before the draw that takes
      // the material.
      ctx->SetMatrix(FMatrices[static_cast<std::size_t>(i)]);
      FMaterial.SetColor(FColors[static_cast<std::size_t>(i)]);
      ctx->SetCurrentCache(FMesh.get());
      ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FVertices.data(), FIndices.data(), MeshDeclaration,
                          sizeof(TMeshVertex), static_cast<Integer>(FVertices.size()), 2,
                          static_cast<Integer>(FIndices.size()), &FMaterial);
    }
    ctx->EndScene();
  }

  void PlainScene(int ADraws, bool ADone = true) {
    glBindFramebuffer(GL_FRAMEBUFFER, FFBO);
    glViewport(0, 0, TargetWidth, TargetHeight);
    // A depth clear honours glDepthMask, so writes are turned on before glClear, whatever an
    // earlier pass left.
    glDepthMask(GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glUseProgram(FProgram);
    glBindVertexArray(FPlainMesh->VAO);
    for (int i = 0; i < ADraws; ++i) {
      GLfloat color[4];
      ColorFloats(FColors[static_cast<std::size_t>(i)], color);
      // Passes the 16 floats starting at m11, untransposed.
      glUniformMatrix4fv(FMVP, 1, GL_FALSE, &FMatrices[static_cast<std::size_t>(i)].m11);
      glUniform4fv(FColor, 1, color);
      glDrawElements(GL_TRIANGLES, FPlainMesh->IndexCount, GL_UNSIGNED_SHORT, nullptr);
    }
    // ADone false leaves FFBO bound for PlainImage's read-back.
    if (ADone) PlainDone();
  }

  int FDraws;
  // Declared before FStages and FMaterial, so the context is built before them and destroyed after
  // them.
  TTargetContext FContext;
  TStagePair FStages;
  TColorMeshMaterial FMaterial;
  std::vector<TMeshVertex> FVertices;
  std::vector<std::uint16_t> FIndices;
  rtl::TOwned<TMeshBufferObject> FMesh;
  std::vector<fmx::TMatrix3D> FMatrices;
  std::vector<fmx::TAlphaColor> FColors;
  GLuint FProgram = 0;
  GLint FMVP = -1, FColor = -1;
  std::unique_ptr<TPlainMesh> FPlainMesh;
  GLuint FTexture = 0, FDepth = 0, FFBO = 0;
  std::vector<std::uint32_t> FScratch;
};

// A colour and depth clear of the whole target and its read-back into memory, rows top-down.
class TClearReadBack : public TScenario {
 public:
  TClearReadBack() {
    FTexture = PlainTarget();
    FDepth = PlainDepthBuffer();
    FFBO = PlainFrameBuffer({FTexture}, FDepth);
  }
  ~TClearReadBack() override {
    glDeleteFramebuffers(1, &FFBO);
    glDeleteRenderbuffers(1, &FDepth);
    glDeleteTextures(1, &FTexture);
  }
  std::string Name() const override { return "clear + read-back"; }
  // Each frame includes a full read-back, so 60 frames make a round.
  int FramesPerRound() const override { return 60; }
  double Limit() const override { return 1.1; }

  // The timed frame is the image frame itself, so it includes the read-back, which waits for the
  // GPU.
  void EngineFrame() override { EngineImage(FEngineImage); }
  void PlainFrame() override { PlainImage(FPlainImage); }
  void EngineImage(TImage& AImage) override {
    TNorvaleContext* ctx = FContext.Get();
    if (!ctx->BeginScene()) throw std::runtime_error("BeginScene failed");
    // Shade is called once per frame on each side, so each call moves the counter.
    ctx->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, Shade(), 1.0f, 0);
    ctx->EndScene();
    FContext.ReadBack(AImage);
  }
  void PlainImage(TImage& AImage) override {
    GLfloat color[4];
    ColorFloats(Shade(), color);
    glBindFramebuffer(GL_FRAMEBUFFER, FFBO);
    glViewport(0, 0, TargetWidth, TargetHeight);
    glDepthMask(GL_TRUE);
    glClearColor(color[0], color[1], color[2], color[3]);
    glClearDepthf(1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    PlainReadBack(FScratch, AImage);
    PlainDone();
  }

 private:
  // The same colour on both sides: it changes with every pair of frames.
  fmx::TAlphaColor Shade() {
    // FFrame / 2: calls 0 and 1 give step 0 and calls 2 and 3 give step 1. Run's compared engine
    // and plain images, made by consecutive calls, therefore share a colour. The uint8 cast wraps:
    // call 512 gives step 256, which becomes 0.
    const auto step = static_cast<std::uint8_t>(FFrame++ / 2);
    // Blue wraps as well: step 128 gives 0x80 + 128 = 256, which becomes 0.
    return fmx::MakeAlphaColor(step, 0x40, static_cast<std::uint8_t>(0x80 + step), 0xFF);
  }

  TTargetContext FContext;
  GLuint FTexture = 0, FDepth = 0, FFBO = 0;
  std::vector<std::uint32_t> FScratch;
  TImage FEngineImage, FPlainImage;
  unsigned FFrame = 0;
};

const char* const GBufferVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec3 a_Normal;\n"
    "uniform mat4 _MVP;\n"
    "out vec3 v_Normal;\n"
    "out vec3 v_Position;\n"
    "void main() {\n"
    "  v_Normal = a_Normal;\n"
    "  v_Position = a_Position;\n"
    "  gl_Position = _MVP * vec4(a_Position, 1.0);\n"
    "}\n";
const char* const GBufferPixelSource =
    "#version 430\n"
    "in vec3 v_Normal;\n"
    "in vec3 v_Position;\n"
    "uniform vec4 _Color;\n"
    "layout(location = 0) out vec4 o_Albedo;\n"
    "layout(location = 1) out vec4 o_Normal;\n"
    "layout(location = 2) out vec4 o_Position;\n"
    "layout(location = 3) out vec4 o_Depth;\n"
    "layout(location = 4) out vec4 o_Specular;\n"
    "layout(location = 5) out vec4 o_Emissive;\n"
    "void main() {\n"
    "  vec3 n = normalize(v_Normal);\n"
    "  o_Albedo = _Color;\n"
    "  o_Normal = vec4(n * 0.5 + 0.5, 1.0);\n"
    "  o_Position = vec4(fract(v_Position * 2.0 + 0.5), 1.0);\n"
    "  o_Depth = vec4(vec3(gl_FragCoord.z), 1.0);\n"
    "  o_Specular = vec4(_Color.bgr * 0.5, 1.0);\n"
    "  o_Emissive = vec4(abs(n.zxy), 1.0);\n"
    "}\n";
const char* const ScreenVertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec2 a_TexCoord0;\n"
    "out vec2 v_UV;\n"
    "void main() { v_UV = a_TexCoord0; gl_Position = vec4(a_Position.xy, 0.0, 1.0); }\n";
const char* const CompositePixelSource =
    "#version 430\n"
    "in vec2 v_UV;\n"
    "uniform sampler2D _GBuffer0;\n"
    "uniform sampler2D _GBuffer1;\n"
    "uniform sampler2D _GBuffer2;\n"
    "uniform sampler2D _GBuffer3;\n"
    "uniform sampler2D _GBuffer4;\n"
    "uniform sampler2D _GBuffer5;\n"
    "out vec4 o_Color;\n"
    "void main() {\n"
    "  vec4 albedo = texture(_GBuffer0, v_UV);\n"
    "  vec3 n = texture(_GBuffer1, v_UV).xyz * 2.0 - 1.0;\n"
    "  float light = max(dot(n, normalize(vec3(0.3, 0.5, 0.8))), 0.0);\n"
    "  vec3 c = albedo.rgb * (0.2 + 0.8 * light);\n"
    "  c += 0.1 * texture(_GBuffer2, v_UV).rgb * texture(_GBuffer3, v_UV).r;\n"
    "  c += 0.05 * texture(_GBuffer4, v_UV).rgb + 0.05 * texture(_GBuffer5, v_UV).rgb;\n"
    "  o_Color = vec4(c, 1.0);\n"
    "}\n";
const char* const FXAAPixelSource =
    "#version 430\n"
    "in vec2 v_UV;\n"
    "uniform sampler2D _Source;\n"
    "out vec4 o_Color;\n"
    "void main() {\n"
    "  vec2 texel = 1.0 / vec2(textureSize(_Source, 0));\n"
    "  vec3 rgbNW = texture(_Source, v_UV + vec2(-1.0, -1.0) * texel).rgb;\n"
    "  vec3 rgbNE = texture(_Source, v_UV + vec2(1.0, -1.0) * texel).rgb;\n"
    "  vec3 rgbSW = texture(_Source, v_UV + vec2(-1.0, 1.0) * texel).rgb;\n"
    "  vec3 rgbSE = texture(_Source, v_UV + vec2(1.0, 1.0) * texel).rgb;\n"
    "  vec3 rgbM = texture(_Source, v_UV).rgb;\n"
    "  vec3 luma = vec3(0.299, 0.587, 0.114);\n"
    "  float lNW = dot(rgbNW, luma), lNE = dot(rgbNE, luma), lSW = dot(rgbSW, luma), lSE = dot(rgbSE, luma);\n"
    "  float lM = dot(rgbM, luma);\n"
    "  float lMin = min(lM, min(min(lNW, lNE), min(lSW, lSE)));\n"
    "  float lMax = max(lM, max(max(lNW, lNE), max(lSW, lSE)));\n"
    "  vec2 dir = vec2(-((lNW + lNE) - (lSW + lSE)), (lNW + lSW) - (lNE + lSE));\n"
    "  float reduce = max((lNW + lNE + lSW + lSE) * (0.25 / 8.0), 1.0 / 128.0);\n"
    "  float scale = 1.0 / (min(abs(dir.x), abs(dir.y)) + reduce);\n"
    "  dir = clamp(dir * scale, vec2(-8.0), vec2(8.0)) * texel;\n"
    "  vec3 rgbA = 0.5 * (texture(_Source, v_UV + dir * (1.0 / 3.0 - 0.5)).rgb +\n"
    "                     texture(_Source, v_UV + dir * (2.0 / 3.0 - 0.5)).rgb);\n"
    "  vec3 rgbB = rgbA * 0.5 + 0.25 * (texture(_Source, v_UV - dir * 0.5).rgb + texture(_Source, v_UV + dir * 0.5).rgb);\n"
    "  float lB = dot(rgbB, luma);\n"
    "  o_Color = vec4((lB < lMin || lB > lMax) ? rgbA : rgbB, 1.0);\n"
    "}\n";

struct TScreenVertex {
  float X, Y, Z, U, V;
};
const fmx::TVertexDeclaration ScreenDeclaration = {{fmx::TVertexFormat::Vertex, 0},
                                                   {fmx::TVertexFormat::TexCoord0, 12}};
const TScreenVertex ScreenQuad[4] = {{-1, -1, 0, 0, 0}, {1, -1, 0, 1, 0}, {1, 1, 0, 1, 1}, {-1, 1, 0, 0, 1}};
const std::uint16_t ScreenIndices[6] = {0, 1, 2, 0, 2, 3};

constexpr int GBufferTargets = 6;
constexpr int FrameObjects = 25;

// The demo's frame: the scene's objects into a six-target G-buffer with depth, the
// composite of the six into one target, FXAA from there into the context's own target,
// and the read-back.
class TDemoFrame : public TScenario {
 public:
  TDemoFrame()
      : FGBufferStages("DemoFrame.GBuffer", GBufferVertexSource, {TContextShaderVariable::Create("MVP", K::Matrix, 0, 1)},
                       GBufferPixelSource, {TContextShaderVariable::Create("Color", K::Vector, 0, 1)}),
        FCompositeStages("DemoFrame.Composite", ScreenVertexSource, {}, CompositePixelSource, CompositeVariables()),
        FFXAAStages("DemoFrame.FXAA", ScreenVertexSource, {}, FXAAPixelSource,
                    {TContextShaderVariable::Create("Source", K::Texture, 0, 0)}),
        FMaterial(FGBufferStages) {
    MakeCube(FVertices, FIndices);
    FMesh = CubeMeshBuffer(FVertices, FIndices);
    // 25 objects on a 5 x 5 grid with spacing 0.4 starting at -0.8; depth offset 0, 0.1 or 0.2 by
    // i % 3.
    for (int i = 0; i < FrameObjects; ++i) {
      const int column = i % 5, row = i / 5;
      const fmx::TMatrix3D turn = fmx::TMatrix3D::CreateRotationX(0.4f + 0.1f * static_cast<float>(i)) *
                                  fmx::TMatrix3D::CreateRotationY(0.3f * static_cast<float>(i));
      const fmx::TMatrix3D scale = fmx::TMatrix3D::CreateScaling({0.3f, 0.6f, 0.3f});
      const fmx::TMatrix3D place = fmx::TMatrix3D::CreateTranslation(
          {-0.8f + 0.4f * static_cast<float>(column), -0.8f + 0.4f * static_cast<float>(row), 0.1f * static_cast<float>(i % 3)});
      FMatrices.push_back(turn * scale * place);
      // Channels stay in byte range up to i = 24: (228, 80, 186).
      FColors.push_back(fmx::MakeAlphaColor(static_cast<std::uint8_t>(60 + i * 7), static_cast<std::uint8_t>(200 - i * 5),
                                            static_cast<std::uint8_t>(90 + (i * 29) % 150)));
    }
    // Engine: the G-buffer and the composite target as frame buffers of the context.
    TNorvaleContext* ctx = FContext.Get();
    // Each G-buffer texture and the composite texture is sized, marked as a render target and
    // initialised before a frame buffer object attaches it.
    for (fmx::TTexture* texture : {&FGBufferTextures[0], &FGBufferTextures[1], &FGBufferTextures[2],
                                   &FGBufferTextures[3], &FGBufferTextures[4], &FGBufferTextures[5],
                                   &FCompositeTexture}) {
      texture->SetSize(TargetWidth, TargetHeight);
      texture->SetStyle({fmx::TTextureStyle::RenderTarget});
      texture->Initialize();
    }
    FGBuffer.reset(CreateFrameBufferObject(ctx, false, fmx::TMultisample::None));
    // Colour k maps through Target: k = 0 gives Color_0, and k ≥ 1 gives the value k + 2 (1 gives
    // 3).
    for (int k = 0; k < GBufferTargets; ++k) FGBuffer->AttachTexture(ctx, &FGBufferTextures[k], Target(k));
    // Only the G-buffer gets depth; the composite pass runs with depth test and writes off.
    FGBuffer->CreateDepthBuffer(TargetWidth, TargetHeight);
    FComposite.reset(CreateFrameBufferObject(ctx, false, fmx::TMultisample::None));
    FComposite->AttachTexture(ctx, &FCompositeTexture, TRenderTarget::Color_0);

    // Plain GL: the same programs, objects and frame buffers.
    FPlainGBufferProgram = PlainProgram(GBufferVertexSource, GBufferPixelSource);
    FPlainCompositeProgram = PlainProgram(ScreenVertexSource, CompositePixelSource);
    FPlainFXAAProgram = PlainProgram(ScreenVertexSource, FXAAPixelSource);
    FPlainMVP = glGetUniformLocation(FPlainGBufferProgram, "_MVP");
    FPlainColor = glGetUniformLocation(FPlainGBufferProgram, "_Color");
    // glUniform1i acts on the current program, so each is made current in turn. G-buffer k samples
    // unit k + 1 (units 1-6), and FXAA's source samples unit 1.
    glUseProgram(FPlainCompositeProgram);
    for (int k = 0; k < GBufferTargets; ++k)
      glUniform1i(glGetUniformLocation(FPlainCompositeProgram, ("_GBuffer" + std::to_string(k)).c_str()), k + 1);
    glUseProgram(FPlainFXAAProgram);
    glUniform1i(glGetUniformLocation(FPlainFXAAProgram, "_Source"), 1);
    glUseProgram(0);
    FPlainMesh = std::make_unique<TPlainMesh>(FVertices, FIndices);
    glGenVertexArrays(1, &FPlainQuadVAO);
    glBindVertexArray(FPlainQuadVAO);
    glGenBuffers(1, &FPlainQuadVBO);
    glBindBuffer(GL_ARRAY_BUFFER, FPlainQuadVBO);
    glBufferData(GL_ARRAY_BUFFER, sizeof(ScreenQuad), ScreenQuad, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(TScreenVertex), nullptr);
    glEnableVertexAttribArray(0);
    // Stride 20 (five floats): position at location 0, texture coordinate at location 6 from
    // offset 12.
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, sizeof(TScreenVertex), reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(6);
    glGenBuffers(1, &FPlainQuadIBO);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, FPlainQuadIBO);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(ScreenIndices), ScreenIndices, GL_STATIC_DRAW);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    std::vector<GLuint> gbuffer;
    for (GLuint& texture : FPlainGBufferTextures) {
      texture = PlainTarget();
      gbuffer.push_back(texture);
    }
    FPlainDepth = PlainDepthBuffer();
    FPlainGBuffer = PlainFrameBuffer(gbuffer, FPlainDepth);
    FPlainCompositeTexture = PlainTarget();
    // The composite and final frame buffers get no depth buffer (0).
    FPlainComposite = PlainFrameBuffer({FPlainCompositeTexture}, 0);
    FPlainTarget = PlainTarget();
    FPlainFinal = PlainFrameBuffer({FPlainTarget}, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, FPlainGBuffer);
    // Draw buffers are frame buffer state, so they are set once with FPlainGBuffer bound. Every
    // later bind of it writes all six attachments, which output locations 0-5 of
    // GBufferPixelSource need.
    std::array<GLenum, GBufferTargets> buffers{};
    for (int k = 0; k < GBufferTargets; ++k) buffers[static_cast<std::size_t>(k)] = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(k);
    glDrawBuffers(GBufferTargets, buffers.data());
    PlainDone();
  }
  ~TDemoFrame() override {
    FGBuffer.reset();
    FComposite.reset();
    FPlainMesh.reset();
    glDeleteVertexArrays(1, &FPlainQuadVAO);
    glDeleteBuffers(1, &FPlainQuadVBO);
    glDeleteBuffers(1, &FPlainQuadIBO);
    // Copies in a list, since glDeleteFramebuffers takes a pointer and the loop variable gives
    // one.
    for (GLuint fbo : {FPlainGBuffer, FPlainComposite, FPlainFinal}) glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &FPlainDepth);
    glDeleteTextures(GBufferTargets, FPlainGBufferTextures.data());
    for (GLuint texture : {FPlainCompositeTexture, FPlainTarget}) glDeleteTextures(1, &texture);
    for (GLuint program : {FPlainGBufferProgram, FPlainCompositeProgram, FPlainFXAAProgram}) glDeleteProgram(program);
  }

  std::string Name() const override { return "demo frame"; }
  int FramesPerRound() const override { return 8; }
  // Tighter than the draw loop's 1.1.
  double Limit() const override { return 1.05; }

  void EngineFrame() override { EngineImage(FEngineImage); }
  void PlainFrame() override { PlainImage(FPlainImage); }

  void EngineImage(TImage& AImage) override {
    TNorvaleContext* ctx = FContext.Get();
    // The scene into the G-buffer.
    FGBuffer->Bind(ctx);
    // The frame buffer is bound before scene rendering begins, so the pass draws into the
    // G-buffer.
    if (!ctx->BeginSceneRendering()) throw std::runtime_error("BeginSceneRendering failed");
    TRenderTargets targets;
    for (int k = 0; k < GBufferTargets; ++k) targets.Include(Target(k));
    // The same six colour targets the plain side names with glDrawBuffers.
    FGBuffer->Prepare(targets);
    // Depth writes on before the clear: the clear of a frame buffer honours the depth mask.
    ctx->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZWriteOn,
                           fmx::TContextState::csAllFace, fmx::TContextState::csAlphaBlendOff});
    // A copy with Depth added, so targets itself stays colour-only.
    TRenderTargets cleared = targets;
    cleared.Include(TRenderTarget::Depth);
    // Black with alpha 1 and depth 1.0, the values the plain side's glClearBufferfv calls use.
    FGBuffer->Clear(cleared, fmx::TAlphaColorF::Create(0, 0, 0, 1), 1.0f, 0, false);
    for (int i = 0; i < FrameObjects; ++i) {
      ctx->SetMatrix(FMatrices[static_cast<std::size_t>(i)]);
      FMaterial.SetColor(FColors[static_cast<std::size_t>(i)]);
      ctx->SetCurrentCache(FMesh.get());
      ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FVertices.data(), FIndices.data(), MeshDeclaration,
                          sizeof(TMeshVertex), static_cast<Integer>(FVertices.size()), 2,
                          static_cast<Integer>(FIndices.size()), &FMaterial);
    }
    ctx->EndSceneRendering();
    FGBuffer->Unbind(ctx);
    // The composite.
    FComposite->Bind(ctx);
    if (!ctx->BeginSceneRendering()) throw std::runtime_error("BeginSceneRendering failed");
    FComposite->Prepare({TRenderTarget::Color_0});
    // Depth off for the full-screen passes; the FXAA pass below keeps these states.
    ctx->SetContextStates({fmx::TContextState::csZTestOff, fmx::TContextState::csZWriteOff});
    ctx->SetShaders(FCompositeStages.VS.get(), FCompositeStages.PS.get());
    // Names without the underscore, as CompositeVariables declares them; texture k goes to
    // GBufferk.
    for (int k = 0; k < GBufferTargets; ++k)
      ctx->SetShaderVariable("GBuffer" + std::to_string(k), &FGBufferTextures[k]);
    DrawScreenQuad(ctx);
    ctx->EndSceneRendering();
    FComposite->Unbind(ctx);
    // FXAA into the context's own target.
    if (!ctx->BeginSceneRendering()) throw std::runtime_error("BeginSceneRendering failed");
    ctx->SetShaders(FFXAAStages.VS.get(), FFXAAStages.PS.get());
    ctx->SetShaderVariable("Source", &FCompositeTexture);
    DrawScreenQuad(ctx);
    ctx->EndSceneRendering();
    // Reads the context's own target, where FXAA just drew.
    FContext.ReadBack(AImage);
  }

  void PlainImage(TImage& AImage) override {
    // Set once: every target in this frame is 1280 x 640.
    glViewport(0, 0, TargetWidth, TargetHeight);
    // The scene into the G-buffer.
    glBindFramebuffer(GL_FRAMEBUFFER, FPlainGBuffer);
    const GLfloat black[4] = {0, 0, 0, 1};
    const GLfloat depth = 1.0f;
    glDepthMask(GL_TRUE);
    // Each colour attachment is cleared by its draw-buffer index k; depth uses draw buffer 0.
    for (int k = 0; k < GBufferTargets; ++k) glClearBufferfv(GL_COLOR, k, black);
    glClearBufferfv(GL_DEPTH, 0, &depth);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glUseProgram(FPlainGBufferProgram);
    glBindVertexArray(FPlainMesh->VAO);
    for (int i = 0; i < FrameObjects; ++i) {
      GLfloat color[4];
      ColorFloats(FColors[static_cast<std::size_t>(i)], color);
      glUniformMatrix4fv(FPlainMVP, 1, GL_FALSE, &FMatrices[static_cast<std::size_t>(i)].m11);
      glUniform4fv(FPlainColor, 1, color);
      glDrawElements(GL_TRIANGLES, FPlainMesh->IndexCount, GL_UNSIGNED_SHORT, nullptr);
    }
    // The composite.
    glBindFramebuffer(GL_FRAMEBUFFER, FPlainComposite);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glUseProgram(FPlainCompositeProgram);
    for (int k = 0; k < GBufferTargets; ++k) {
      // Unit k + 1 matches the sampler value the constructor gave _GBufferk.
      glActiveTexture(GL_TEXTURE1 + static_cast<GLenum>(k));
      glBindTexture(GL_TEXTURE_2D, FPlainGBufferTextures[static_cast<std::size_t>(k)]);
    }
    glBindVertexArray(FPlainQuadVAO);
    // The quad's six indices from FPlainQuadVAO's element buffer.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    // FXAA into the final target.
    glBindFramebuffer(GL_FRAMEBUFFER, FPlainFinal);
    glUseProgram(FPlainFXAAProgram);
    // Unit 1 now holds the composite texture for _Source. The G-buffer textures stay bound on
    // units 2-6, and the quad VAO stays bound for the second draw.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, FPlainCompositeTexture);
    // Depth test and writes are still off from the composite pass.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    PlainReadBack(FScratch, AImage);
    // Depth writes are turned back on after the read-back, undoing the composite pass's
    // glDepthMask(GL_FALSE).
    glDepthMask(GL_TRUE);
    PlainDone();
  }

 private:
  static TRenderTarget Target(int AColor) {
    return AColor == 0 ? TRenderTarget::Color_0 : static_cast<TRenderTarget>(AColor + 2);
  }
  static fmx::TContextShaderVariables CompositeVariables() {
    fmx::TContextShaderVariables variables;
    for (int k = 0; k < GBufferTargets; ++k)
      variables.push_back(TContextShaderVariable::Create("GBuffer" + std::to_string(k), K::Texture, 0, 0));
    return variables;
  }
  static void DrawScreenQuad(TNorvaleContext* AContext) {
    // Four vertices of 20 bytes and six indices, straight from the constant arrays.
    AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, ScreenQuad, ScreenIndices, ScreenDeclaration,
                             sizeof(TScreenVertex), 4, 2, 6);
  }

  TTargetContext FContext;
  TStagePair FGBufferStages, FCompositeStages, FFXAAStages;
  TColorMeshMaterial FMaterial;
  std::vector<TMeshVertex> FVertices;
  std::vector<std::uint16_t> FIndices;
  rtl::TOwned<TMeshBufferObject> FMesh;
  std::vector<fmx::TMatrix3D> FMatrices;
  std::vector<fmx::TAlphaColor> FColors;
  std::array<fmx::TTexture, GBufferTargets> FGBufferTextures;
  fmx::TTexture FCompositeTexture;
  rtl::TOwned<TFrameBufferObject> FGBuffer, FComposite;  // declared after their textures: freed first

  GLuint FPlainGBufferProgram = 0, FPlainCompositeProgram = 0, FPlainFXAAProgram = 0;
  GLint FPlainMVP = -1, FPlainColor = -1;
  std::unique_ptr<TPlainMesh> FPlainMesh;
  GLuint FPlainQuadVAO = 0, FPlainQuadVBO = 0, FPlainQuadIBO = 0;
  std::array<GLuint, GBufferTargets> FPlainGBufferTextures{};
  GLuint FPlainDepth = 0, FPlainGBuffer = 0, FPlainCompositeTexture = 0, FPlainComposite = 0;
  GLuint FPlainTarget = 0, FPlainFinal = 0;
  std::vector<std::uint32_t> FScratch;
  TImage FEngineImage, FPlainImage;
};

// --- Running ---------------------------------------------------------------------------------

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const std::size_t n = AValues.size();
  // The mean of the two middle values for an even count: {1, 2, 3, 4} gives 2.5. With the default
  // 11 rounds it is the sixth sorted value.
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

// The CPU time of a clock in milliseconds: the whole process (the rasterizer's threads
// included) or the calling thread, which submits everything. On a machine other programs
// share, both move less than the wall clock.
double CPUMilliseconds(clockid_t AClock) {
  timespec now{};
  clock_gettime(AClock, &now);
  // Seconds to milliseconds plus nanoseconds to milliseconds: 2 s and 500,000 ns give 2000.5.
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct TFrameTime {
  double Wall = 0;  // milliseconds per frame
  double CPU = 0;
  double Thread = 0;
};

// The time per frame over AFrames frames.
TFrameTime TimeFrames(const std::function<void()>& AFrame, int AFrames) {
  // Both CPU clocks are read before the wall clock starts and after it stops; all three are
  // divided by AFrames.
  const double cpuStart = CPUMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
  const double threadStart = CPUMilliseconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < AFrames; ++i) AFrame();
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count() / AFrames,
          (CPUMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / AFrames,
          (CPUMilliseconds(CLOCK_THREAD_CPUTIME_ID) - threadStart) / AFrames};
}

// Compares both images, counts the calls, then times both sides in ARounds interleaved
// rounds. False when the images differ.
bool Run(TScenario& AScenario, int ARounds) {
  std::printf("%s\n", AScenario.Name().c_str());
  TImage engine, plain;
  AScenario.EngineImage(engine);
  AScenario.PlainImage(plain);
  std::size_t differing = 0;
  // Compares only up to the shorter size; a size mismatch is caught separately in same.
  for (std::size_t i = 0; i < std::min(engine.size(), plain.size()); ++i) differing += engine[i] != plain[i];
  std::size_t background = 0;
  // Pixels equal to the first plain pixel, showing how much of the image is background rather than
  // drawn.
  for (const std::uint32_t pixel : plain) background += pixel == plain.front();
  const bool same = engine.size() == plain.size() && differing == 0;
  std::printf("  images: %s (%zu of %zu pixels differ; %zu pixels of the first pixel's colour)\n",
              same ? "identical" : "DIFFERENT", differing, plain.size(), background);
  if (!same) return false;

  // Only the draw-loop scenarios report a per-draw count.
  if (AScenario.DrawsPerFrame() > 0) {
    const std::uint64_t engineCalls = AScenario.EngineCallsPerDraw();
    const std::uint64_t plainCalls = AScenario.PlainCallsPerDraw();
    std::printf("  GL calls per draw: engine %llu, plain GL %llu\n", static_cast<unsigned long long>(engineCalls),
                static_cast<unsigned long long>(plainCalls));
  }
  {
    std::uint64_t engineCalls = 0, plainCalls = 0;
    // A frame of each first: counted is a frame after one of its own kind, as in the timed
    // rounds (plain GL's frames make the context forget what it had bound).
    AScenario.EngineFrame();
    // The trace is switched on only for the per-frame counts below, so the per-draw counts above
    // are never traced; it is switched off afterwards.
    GGLTrace = std::getenv("NV_GL_TRACE") != nullptr;
    if (GGLTrace) std::fprintf(stderr, "engine frame:\n");
    {
      TGLCallCount count;
      AScenario.EngineFrame();
      engineCalls = count.Calls();
    }
    AScenario.PlainFrame();
    if (GGLTrace) std::fprintf(stderr, "plain GL frame:\n");
    {
      TGLCallCount count;
      AScenario.PlainFrame();
      plainCalls = count.Calls();
    }
    GGLTrace = false;
    std::printf("  GL calls per frame: engine %llu, plain GL %llu\n", static_cast<unsigned long long>(engineCalls),
                static_cast<unsigned long long>(plainCalls));
  }

  // One warm-up round per side; its times are discarded.
  const int frames = AScenario.FramesPerRound();
  // One round of each to warm up caches and the driver's shader variants.
  TimeFrames([&] { AScenario.EngineFrame(); }, frames);
  TimeFrames([&] { AScenario.PlainFrame(); }, frames);
  std::vector<double> engineWall, plainWall, engineCPU, plainCPU, engineThread, plainThread;
  for (int round = 0; round < ARounds; ++round) {
    TFrameTime e, p;
    // Even rounds run the engine first and odd rounds run plain GL first, so neither side always
    // runs right after the other.
    if (round % 2 == 0) {
      e = TimeFrames([&] { AScenario.EngineFrame(); }, frames);
      p = TimeFrames([&] { AScenario.PlainFrame(); }, frames);
    } else {
      p = TimeFrames([&] { AScenario.PlainFrame(); }, frames);
      e = TimeFrames([&] { AScenario.EngineFrame(); }, frames);
    }
    engineWall.push_back(e.Wall);
    plainWall.push_back(p.Wall);
    engineCPU.push_back(e.CPU);
    plainCPU.push_back(p.CPU);
    engineThread.push_back(e.Thread);
    plainThread.push_back(p.Thread);
  }
  // A ratio of medians, not a median of per-round ratios.
  const double ratio = Median(engineWall) / Median(plainWall);
  std::printf("  wall clock: engine %.3f ms, plain GL %.3f ms per frame (medians of %d rounds of %d frames)\n",
              Median(engineWall), Median(plainWall), ARounds, frames);
  std::printf("  CPU time:   engine %.3f ms, plain GL %.3f ms per frame, ratio %.3f (all threads)\n",
              Median(engineCPU), Median(plainCPU), Median(engineCPU) / Median(plainCPU));
  std::printf("              engine %.3f ms, plain GL %.3f ms per frame, ratio %.3f (the submitting thread)\n",
              Median(engineThread), Median(plainThread), Median(engineThread) / Median(plainThread));
  std::printf("  ratio %.3f (limit %.2f)%s\n", ratio, AScenario.Limit(),
              ratio <= AScenario.Limit() ? "" : "  ABOVE THE LIMIT");
  std::fflush(stdout);
  // True means the images matched; a ratio above the limit only prints a warning and does not
  // change the exit code.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // rfind(prefix, 0) == 0 is a prefix test. atoi of a non-number gives 0, which the max raises
    // to 1.
    if (arg.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    else if (arg.rfind("--scenario=", 0) == 0)
      only.push_back(arg.substr(11));
    else {
      // Any other argument prints usage and exits with 2. A --scenario name that matches nothing
      // simply runs nothing.
      std::fprintf(stderr, "usage: %s [--rounds=N] [--scenario=loop1000|loop10000|clear|frame]...\n", argv[0]);
      return 2;
    }
  }
  bool up = false;
  std::string failure = "context not current";
  // The same bring-up TGLContextScope does, done here without the scope.
  try {
    InitializeContextGLESWindows();
    TCustomContextWindows::Class.CreateSharedContext();
    up = TNorvaleContext::IsContextAvailable() && gl::HasCurrentContext();
    if (up) gl::KeepDriverModulesLoaded();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!up) {
    std::fprintf(stderr, "no OpenGL context: %s\n", failure.c_str());
    return 1;
  }
  // An empty list runs all four scenarios.
  auto wanted = [&](const char* AName) { return only.empty() || std::find(only.begin(), only.end(), AName) != only.end(); };
  bool ok = true;
  try {
    if (wanted("loop1000")) {
      // Each scenario lives in its own block, so its GL objects are deleted before the next one is
      // built and before teardown.
      TDrawLoop loop(1000);
      // Run comes first in the &&, so later scenarios still run after a failed one.
      ok = Run(loop, rounds) && ok;
    }
    if (wanted("loop10000")) {
      TDrawLoop loop(10000);
      ok = Run(loop, rounds) && ok;
    }
    if (wanted("clear")) {
      TClearReadBack clear;
      ok = Run(clear, rounds) && ok;
    }
    if (wanted("frame")) {
      TDemoFrame frame;
      ok = Run(frame, rounds) && ok;
    }
  } catch (const std::exception& e) {
    // An exception ends the remaining scenarios, but the teardown below still runs.
    std::fprintf(stderr, "failed: %s\n", e.what());
    ok = false;
  }
  // The same teardown order as ~TGLContextScope: shaders, programs and extensions before the
  // context.
  fmx::TShaderManager::UnInitialize();
  TNorvaleContext::FreePrograms();
  TNorvaleContext::FreeExtensions();
  FinalizeContextGLESWindows();
  return ok ? 0 : 1;
}
