// A forward renderer's frame at 1280x640 on the software rasterizer: the G-buffer of a scene
// of opaque and translucent quads, the deferred composite, FXAA and the read-back of the
// image, beside the same work written as plain OpenGL calls with the same shaders. The two
// images are compared before the timing starts. Every iteration waits for the driver.
//
// Run the two interleaved, three times each, and compare the medians:
//   passes_frame_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "Norvale.Renderer.h"
#include "fmx/Shaders.h"

using namespace Norvale;

namespace {

// Frame size shared by both paths, the read-back buffers and the image comparison in main.
constexpr int Width = 1280;
constexpr int Height = 640;


// Positions pass through unchanged as clip coordinates, so the quad coordinates below are already
// in -1..1 screen space.
const char* const QuadVertexShader =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, 1.0); }\n";
// Writes the five G-buffer targets at locations 0-4. Translucent quads write premultiplied colour
// and their alpha into target 1; for example, (0.9,0.8,0.1,0.4) gives albedo (0.36,0.32,0.04,0.4).
// Opaque quads write alpha 1 and a zero alpha target. Position, normal and emissive are always
// zero.
const char* const QuadPixelShader =
    "#version 430\n"
    "uniform vec4 _Color;\n"
    "uniform float _Translucent;\n"
    "layout(location = 0) out vec4 o_Albedo;\n"
    "layout(location = 1) out vec4 o_Alpha;\n"
    "layout(location = 2) out vec4 o_Position;\n"
    "layout(location = 3) out vec4 o_Normal;\n"
    "layout(location = 4) out vec4 o_Emissive;\n"
    "void main() {\n"
    "  if (_Translucent > 0.5) { o_Albedo = vec4(_Color.rgb * _Color.a, _Color.a); o_Alpha = vec4(_Color.a); }\n"
    "  else { o_Albedo = vec4(_Color.rgb, 1.0); o_Alpha = vec4(0.0); }\n"
    "  o_Position = vec4(0.0); o_Normal = vec4(0.0); o_Emissive = vec4(0.0);\n"
    "}\n";

// A screen-aligned rectangle in clip space from (X0,Y0) to (X1,Y1) at depth Z, with an RGBA
// colour.
struct TQuad {
  float X0, Y0, X1, Y1, Z;
  std::array<float, 4> Color;
};

// The scene: a grid of opaque tiles and a row of translucent panes in front.
std::vector<TQuad> OpaqueQuads() {
  std::vector<TQuad> quads;
  // 16 columns by 8 rows make 128 tiles, stepping 0.125 in x and 0.25 in y across -1..1 and inset
  // to leave gaps. Tile (0,0) spans (-0.99,-0.98) to (-0.885,-0.77). Red grows with x, reaching
  // 0.95 at x 15.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      const float x0 = -1 + x * 0.125f, y0 = -1 + y * 0.25f;
      quads.push_back({x0 + 0.01f, y0 + 0.02f, x0 + 0.115f, y0 + 0.23f, 0.2f,
                       {0.2f + 0.05f * x, 0.1f + 0.1f * y, 0.5f, 1}});
    }
  return quads;
}
std::vector<TQuad> TranslucentQuads() {
  std::vector<TQuad> quads;
  // Six panes, each 0.2 wide and 0.3 apart, so they never overlap; pane i starts at x -0.9+0.3i.
  // They sit at z -0.3, which gives them a smaller depth than the tiles at 0.2, so they pass the
  // default less-than depth test over them.
  for (int i = 0; i < 6; ++i) quads.push_back({-0.9f + i * 0.3f, -0.6f, -0.7f + i * 0.3f, 0.6f, -0.3f, {0.9f, 0.8f, 0.1f, 0.4f}});
  return quads;
}

// --- The engine ---------------------------------------------------------------------------

class TQuadMaterial : public fmx::TCustomMaterial {
 public:
  // Colour for the next draw. Draw sets it before each call, and DoApply sends it to the shader.
  std::array<float, 4> Color{};

 protected:
  // Registers the two GLSL sources under names and fetches them back as shared shaders for this
  // material. The pixel shader declares the two variables that DoApply sets by name.
  void DoInitialize() override {
    using K = fmx::TContextShaderVariableKind;
    fmx::TShaderManager::RegisterShaderFromData(
        "bench-quad.fvs", fmx::TContextShaderKind::VertexShader, "",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, QuadVertexShader, {})});
    fmx::TShaderManager::RegisterShaderFromData(
        "bench-quad.fps", fmx::TContextShaderKind::PixelShader, "",
        {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, QuadPixelShader,
                                           {fmx::TContextShaderVariable::Create("Color", K::Vector, 0, 1),
                                            fmx::TContextShaderVariable::Create("Translucent", K::Float, 1, 1)})});
    SetShaders(fmx::TShaderManager::GetSharedShader("bench-quad.fvs"), fmx::TShaderManager::GetSharedShader("bench-quad.fps"));
  }
  // The base material is applied first, then the colour and a flag that is 1 while the context
  // reports translucent rendering. That flag lets one material serve both the opaque and the
  // translucent draws. The flag travels in the x component of a vector.
  void DoApply(fmx::TContext3D* AContext) override {
    TCustomMaterial::DoApply(AContext);
    // Assumes the context handed in is the engine's own context type.
    auto* context = static_cast<TNorvaleContext*>(AContext);
    const fmx::TVector3D color{Color[0], Color[1], Color[2], Color[3]};
    const fmx::TVector3D translucent{context->TranslucentRendering() ? 1.0f : 0.0f, 0, 0, 0};
    AContext->SetShaderVariable("Color", std::span<const fmx::TVector3D>(&color, 1));
    AContext->SetShaderVariable("Translucent", std::span<const fmx::TVector3D>(&translucent, 1));
  }
};

// The viewport as far as the passes need it, drawing the quads.
class TBenchViewport : public fmx::TFmxObject, public INorvaleViewport {
 public:
  // The camera is owned by this object. The renderer is built with flags named to leave out
  // emissive blur and global illumination, work the plain OpenGL path does not do either.
  TBenchViewport() : TFmxObject(nullptr) {
    FCamera = new fmx::TCamera(this);
    FMain = new TForwardRenderer("viewport", this, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum},
                                 nullptr);
    FMain->Apply();
    // FMaterial owns the one quad material that every Draw call reuses.
    FMaterial.reset(rtl::Create<TQuadMaterial>());
  }
  void BeforeDestruction() override {
    TFmxObject::BeforeDestruction();
    delete FMain;
    FMain = nullptr;
  }
  fmx::TFmxObject* GetViewportObject() override { return this; }
  // Goes through GetCurrentRenderer, so it yields the main renderer's context whenever no other
  // renderer has been made current.
  fmx::TContext3D* GetContext() override { return GetCurrentRenderer()->SharedContext(); }
  TRenderer* GetCurrentRenderer() override { return FCurrent ? FCurrent : FMain; }
  void SetCurrentRenderer(TRenderer* ARenderer) override { FCurrent = ARenderer; }
  TRenderer* GetMainPassRenderer() override { return FMain; }
  fmx::TCamera* GetCurrentCamera() override { return FCamera; }
  // Scale 1 and a fixed size keep the renderer's targets at exactly 1280 by 640, matching the
  // plain path.
  Single GetViewportScale() override { return 1; }
  Single GetViewportWidth() override { return Width; }
  Single GetViewportHeight() override { return Height; }
  fmx::TAlphaColor GetViewportColor() override { return fmx::TAlphaColor(0xFF000000); }
  void ApplyLightSettings(fmx::TContext3D*) override {}
  void AddRenderPass(rtl::TComponent*) override {}
  void RemoveRenderPass(rtl::TComponent*) override {}
  void UpdateRenderPasses() override {}

  // The same quad lists the plain path draws, so the two images can be compared pixel for pixel.
  std::vector<TQuad> Opaque = OpaqueQuads(), Translucent = TranslucentQuads();

  // One frame and its image (BGRA rows as the texture holds them).
  void Frame(std::vector<std::uint32_t>& AImage) {
    // Makes the main renderer current and detaches any renderer attached from an earlier frame, so
    // each frame starts the same way.
    FCurrent = FMain;
    FMain->SetAttachedRenderer(nullptr);
    // No draw callback is given: the quads are drawn directly between the Begin and End calls
    // below.
    const TRenderContext rc = TRenderContext::Create(FMain->SharedContext(), this, nullptr, nullptr);
    FMain->BeginMainRenderPass(fmx::TMatrix3D::Identity(), 45);
    // Draws only when the Begin call returns true. The matching End call runs either way.
    if (FMain->BeginOpaqueRendering()) Draw(Opaque);
    FMain->EndOpaqueRendering();
    if (FMain->BeginTranslucentRendering()) Draw(Translucent);
    FMain->EndTranslucentRendering();
    // The composite is reached through TCompositeRenderer; the cast relies on the main renderer
    // deriving from it.
    static_cast<TCompositeRenderer*>(FMain)->Composite(&rc);
    FMain->EndMainRenderPass();
    // After the pass the finished image may live in an attached renderer; it is read from there
    // when one is present, and otherwise from the main renderer.
    TRenderer* shown = FMain->AttachedRenderer() ? FMain->AttachedRenderer() : FMain;
    // One 32-bit BGRA value per pixel, 819,200 in all. CopyToBits gets a row pitch of 1280*4 =
    // 5120 bytes.
    AImage.resize(static_cast<size_t>(Width) * Height);
    shown->SharedContext()->CopyToBits(AImage.data(), Width * 4, fmx::TRect::Create(0, 0, Width, Height));
  }

 private:
  // csAllFace draws both faces, so the winding of the quad triangles does not matter. Each quad is
  // its own draw call, with the material carrying its colour.
  void Draw(const std::vector<TQuad>& AQuads) {
    fmx::TContext3D* context = FMain->SharedContext();
    context->SetContextState(fmx::TContextState::csAllFace);
    auto* material = static_cast<TQuadMaterial*>(FMaterial.get());
    for (const TQuad& q : AQuads) {
      // Two triangles that share the (X1,Y0) and (X0,Y1) corners: six vertices of three floats,
      // the same layout the plain path uploads.
      const float v[] = {q.X0, q.Y0, q.Z, q.X1, q.Y0, q.Z, q.X0, q.Y1, q.Z, q.X1, q.Y0, q.Z, q.X1, q.Y1, q.Z, q.X0, q.Y1, q.Z};
      material->Color = q.Color;
      context->DrawPrimitives(fmx::TPrimitivesKind::Triangles, v, nullptr, {{fmx::TVertexFormat::Vertex, 0}}, 12, 6, 2, 0,
                              material);
    }
  }
  TRenderer* FMain = nullptr;
  TRenderer* FCurrent = nullptr;
  fmx::TCamera* FCamera = nullptr;
  rtl::TOwned<fmx::TMaterial> FMaterial;
};

// --- The same in plain OpenGL --------------------------------------------------------------

class TPlainFrame {
 public:
  TPlainFrame() {
    // The composite and FXAA programs use the engine materials' own shader texts, so both paths
    // run identical shaders.
    FQuad = glbench::Program(QuadVertexShader, QuadPixelShader);
    FComposite = glbench::Program(TDeferredCompositeMaterial::VertexShaderText(), TDeferredCompositeMaterial::FragmentShaderText());
    FFXAA = glbench::Program(TFXAAMaterial::VertexShaderText(), TFXAAMaterial::FragmentShaderText());
    // Eight 1280 by 640 textures: albedo, translucent accumulation, alpha, position, normals,
    // emissive, the composite's output and the FXAA output.
    FAlbedo = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FAccum = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FAlpha = glbench::Texture(Width, Height, GL_R16F, GL_RED, GL_HALF_FLOAT);
    FPosition = glbench::Texture(Width, Height, GL_RGBA16F, GL_BGRA, GL_HALF_FLOAT);
    FNormals = glbench::Texture(Width, Height, GL_RGB16F, GL_BGR, GL_HALF_FLOAT);
    FEmissive = glbench::Texture(Width, Height, GL_RGB8, GL_BGR, GL_UNSIGNED_BYTE);
    FComposed = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    FFinal = glbench::Texture(Width, Height, GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE);
    // One depth-stencil renderbuffer serves the G-buffer, translucent and composite frame buffers,
    // so the panes are depth-tested against the opaque tiles.
    glGenRenderbuffers(1, &FDepth);
    glBindRenderbuffer(GL_RENDERBUFFER, FDepth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, Width, Height);
    glGenFramebuffers(1, &FGBuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    // Attachment order 0-4 matches the pixel shader's output locations 0-4.
    const GLuint targets[5] = {FAlbedo, FAlpha, FPosition, FNormals, FEmissive};
    for (int i = 0; i < 5; ++i) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, targets[i], 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FTranslucent);
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    // Differs from the G-buffer only in attachment 0, the accumulation texture. Alpha, position,
    // normals and emissive are the same textures in both frame buffers.
    const GLuint translucent[5] = {FAccum, FAlpha, FPosition, FNormals, FEmissive};
    for (int i = 0; i < 5; ++i)
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + i, GL_TEXTURE_2D, translucent[i], 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glGenFramebuffers(1, &FOut);
    glGenFramebuffers(1, &FOut2);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FComposed, 0);
    // The composite draws into the renderer's own frame buffer, depth buffer included.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, FDepth);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FFinal, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Zeroed except for two fields, then uploaded once; the composite reads it unchanged every
    // frame.
    TCompositeShaderData data{};
    data.ShadowLimit = 0.1f;
    data.Reflection = 1.0f;
    glGenBuffers(1, &FBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, FBlock);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(data), &data, GL_STATIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    // One vertex array and one buffer are reused. Every draw re-uploads its own vertices into that
    // buffer.
    glGenVertexArrays(1, &FArray);
    glGenBuffers(1, &FVertices);
  }
  // Needs the GL context to still be current; main deletes this object while its context scope is
  // alive.
  ~TPlainFrame() {
    glDeleteProgram(FQuad);
    glDeleteProgram(FComposite);
    glDeleteProgram(FFXAA);
    const GLuint textures[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive, FComposed, FFinal};
    glDeleteTextures(8, textures);
    glDeleteRenderbuffers(1, &FDepth);
    const GLuint buffers[] = {FGBuffer, FTranslucent, FOut, FOut2};
    glDeleteFramebuffers(4, buffers);
    glDeleteBuffers(1, &FBlock);
    glDeleteBuffers(1, &FVertices);
    glDeleteVertexArrays(1, &FArray);
  }

  void Frame(std::vector<std::uint32_t>& AImage) {
    // Attachments 0-4 for the G-buffer passes. The composite later passes a count of 1 to use only
    // the first.
    static const GLenum draw5[5] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                    GL_COLOR_ATTACHMENT3, GL_COLOR_ATTACHMENT4};
    glViewport(0, 0, Width, Height);
    glBindVertexArray(FArray);
    glBindBuffer(GL_ARRAY_BUFFER, FVertices);
    glEnableVertexAttribArray(0);
    // Opaque G-buffer.
    glBindFramebuffer(GL_FRAMEBUFFER, FGBuffer);
    glDrawBuffers(5, draw5);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    const float zero[4] = {0, 0, 0, 0};
    // Clears all five colour targets to zero so no tile gaps keep earlier values.
    for (int i = 0; i < 5; ++i) glClearBufferfv(GL_COLOR, i, zero);
    // Depth alone, as the renderer clears it: its stencil is kept from frame to frame.
    const float one = 1.0f;
    glClearBufferfv(GL_DEPTH, 0, &one);
    glUseProgram(FQuad);
    // Locations are looked up each frame. A flag of 0 selects the shader's opaque branch.
    const GLint color = glGetUniformLocation(FQuad, "_Color"), translucent = glGetUniformLocation(FQuad, "_Translucent");
    glUniform1f(translucent, 0);
    DrawQuads(Opaque, color);
    // Translucent accumulation.
    glBindFramebuffer(GL_FRAMEBUFFER, FTranslucent);
    glDrawBuffers(5, draw5);
    // Only accumulation and alpha are cleared. The shader writes zero to position, normals and
    // emissive, and ONE/ONE blending adds that zero, so those targets keep the opaque pass's
    // values.
    glClearBufferfv(GL_COLOR, 0, zero);
    glClearBufferfv(GL_COLOR, 1, zero);
    glMemoryBarrier(glbench::TranslucentBeginBarrier);
    // Depth writes are off, so panes test against the tiles' depth without hiding one another.
    glDepthMask(GL_FALSE);
    glEnable(GL_BLEND);
    // Every target blends additively except target 1, the alpha target, which uses src +
    // dst*(1-src) for colour and alpha. For example, two panes of alpha 0.4 over one pixel would
    // give 0.4 + 0.4*0.6 = 0.64.
    for (GLuint i = 0; i < 5; ++i) {
      glBlendEquationi(i, GL_FUNC_ADD);
      if (i == 1)
        glBlendFuncSeparatei(i, GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      else
        glBlendFunci(i, GL_ONE, GL_ONE);
    }
    glUniform1f(translucent, 1);
    DrawQuads(Translucent, color);
    glMemoryBarrier(glbench::TranslucentEndBarrier);
    // Leaves no blending, depth writes on and depth test off for the two full-screen passes that
    // follow.
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    // Composite.
    glMemoryBarrier(glbench::CompositeBarrier);
    glBindFramebuffer(GL_FRAMEBUFFER, FOut);
    glDrawBuffers(1, draw5);
    // The composite pass clears the renderer's depth (alone) before its rectangle replaces the colour.
    glClearBufferfv(GL_DEPTH, 0, &one);
    glUseProgram(FComposite);
    // The six inputs go to texture units 0-5, and each sampler uniform is pointed at its unit by
    // name.
    const GLuint samplers[] = {FAlbedo, FAccum, FAlpha, FPosition, FNormals, FEmissive};
    const char* names[] = {"_AlbedoTexture", "_TranslucentAlbedoTexture", "_AlphaTexture", "_PositionTexture",
                           "_NormalsTexture", "_EmissiveTexture"};
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, samplers[i]);
      glUniform1i(glGetUniformLocation(FComposite, names[i]), i);
    }
    // The composite's uniform data is bound at binding point 0.
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, FBlock);
    // Passing the program lets Rectangle set that program's matrix uniform.
    Rectangle(FComposite);
    // FXAA.
    glBindFramebuffer(GL_FRAMEBUFFER, FOut2);
    glUseProgram(FFXAA);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, FComposed);
    glUniform1i(glGetUniformLocation(FFXAA, "_Input"), 0);
    Rectangle(FFXAA);
    // Read-back, rows top-down as the engine hands its image back.
    glbench::ReadTopDown(Width, Height, FReadBack, AImage);
    // Returns the frame buffer, program, vertex array, buffer and units 0-5 to their defaults, so
    // nothing this path binds carries into the engine's frame.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (int i = 0; i < 6; ++i) {
      glActiveTexture(GL_TEXTURE0 + i);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
  }

  std::vector<TQuad> Opaque = OpaqueQuads(), Translucent = TranslucentQuads();

 private:
  // Re-uploads six vertices per quad and points attribute 0 at them with a 12-byte stride before
  // setting the colour and drawing.
  void DrawQuads(const std::vector<TQuad>& AQuads, GLint AColor) {
    for (const TQuad& q : AQuads) {
      const float v[] = {q.X0, q.Y0, q.Z, q.X1, q.Y0, q.Z, q.X0, q.Y1, q.Z, q.X1, q.Y0, q.Z, q.X1, q.Y1, q.Z, q.X0, q.Y1, q.Z};
      glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
      glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
      glUniform4fv(AColor, 1, q.Color.data());
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
  }
  // The screen rectangle with the texture coordinates the passes give it.
  void Rectangle(GLuint AProgram) {
    // An identity matrix leaves the rectangle's coordinates in clip space.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(AProgram, "_ModelViewProjMatrix"), 1, GL_FALSE, identity);
    // Four vertices of x,y,z,u,v in strip order: top-left (0,1), top-right (1,1), bottom-left
    // (0,0), bottom-right (1,0). Together they cover the whole screen.
    const float v[] = {-1, 1, 0, 0, 1, 1, 1, 0, 1, 1, -1, -1, 0, 0, 0, 1, -1, 0, 1, 0};
    glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
    // Attribute 6 carries the texture coordinates at byte 12 of each 20-byte vertex. It is enabled
    // only for this draw, so the quad draws, which use only attribute 0, never see it.
    glEnableVertexAttribArray(6);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(6);
  }
  GLuint FQuad = 0, FComposite = 0, FFXAA = 0;
  GLuint FAlbedo = 0, FAccum = 0, FAlpha = 0, FPosition = 0, FNormals = 0, FEmissive = 0, FComposed = 0, FFinal = 0;
  GLuint FDepth = 0, FGBuffer = 0, FTranslucent = 0, FOut = 0, FOut2 = 0, FBlock = 0, FArray = 0, FVertices = 0;
  std::vector<std::uint32_t> FReadBack;  // the read-back as GL hands it, rows bottom-up
};

// Created in main after the GL context is up and before the benchmarks run; the benchmarks reach
// both paths through these.
TBenchViewport* GViewport = nullptr;
TPlainFrame* GPlain = nullptr;

void BM_ForwardRendererFrame(benchmark::State& AState) {
  // Returns before the globals are touched when the helper reports no context.
  if (glbench::SkipWithoutContext(AState)) return;
  std::vector<std::uint32_t> image;
  for (auto _ : AState) {
    // Every iteration renders and reads back a whole frame. UseRealTime makes the figure
    // wall-clock time, which includes waiting for the driver.
    GViewport->Frame(image);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_ForwardRendererFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGLFrame(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  std::vector<std::uint32_t> image;
  for (auto _ : AState) {
    GPlain->Frame(image);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_PlainGLFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Returns 1 when the benchmark library or the helper fails to initialise.
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  // The context scope outlives both objects created below, because they are freed before main
  // returns.
  const glbench::TGLContextScope context;
  int result = 0;
  if (context.Up()) {
    GViewport = rtl::Create<TBenchViewport>();
    GPlain = new TPlainFrame();
    std::vector<std::uint32_t> engine, plain;
    // One frame from each path before any timing. A largest difference above 2/255 fails the run,
    // and the benchmarks are then skipped.
    GViewport->Frame(engine);
    GPlain->Frame(plain);
    const int difference = glbench::LargestDifference(engine, plain, Width, Height, false);
    std::fprintf(stderr, "images agree within %d/255\n", difference);
    if (difference > 2) {
      std::fprintf(stderr, "the engine's and the plain OpenGL images differ\n");
      result = 1;
    }
  } else {
    std::fprintf(stderr, "no OpenGL context: %s\n", context.Failure().c_str());
    result = 1;
  }
  // The benchmarks run only when a context came up and the two images agreed.
  if (result == 0) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both pointers are still null when no context came up. delete accepts null, and GViewport is
  // checked before Free.
  delete GPlain;
  if (GViewport) GViewport->Free();
  return result;
}
