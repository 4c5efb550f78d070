// The global-illumination passes on the software rasterizer: voxelizing a demo-sized scene
// (20 boxes, one light) into a grid of eight 64-cell levels, and the global-illumination
// pass at 320x160 with two lights over that grid, each beside the same shaders and draws in
// plain OpenGL calls. The grids' cells and the images are compared before the timing
// starts. Every iteration waits for the driver.
//
// Run the pairs interleaved, three times each, and compare the medians:
//   passes_globalillum_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "GLBenchSupport.h"
#include "Norvale.Context.GLES.h"
#include "Norvale.Context.Viewport.h"
#include "Norvale.Context.h"
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "Norvale.Renderer.h"
#include "fmx/Shaders.h"
#include "gl/GLContext.h"

using namespace Norvale;

namespace {

// Size of the global-illumination image and of the G-buffer textures it reads.
constexpr int Width = 320;
constexpr int Height = 160;
// Cells along each side of one grid level. The volume stacks eight such levels along its depth.
constexpr int VoxelSize = 64;


// The scene: a floor and 19 boxes around the grid centre, as (centre, half size).
struct TBox {
  // Centre and half extent on each axis.
  std::array<float, 3> Centre, Half;
};
std::vector<TBox> SceneBoxes() {
  // The floor: centre y -1.2 with half height 0.2 puts its top at y -1.0, the height of every
  // G-buffer position. It spans -6..6 in x and z.
  std::vector<TBox> boxes = {{{0, -1.2f, 0}, {6, 0.2f, 6}}};
  for (int i = 0; i < 19; ++i) {
    // Angles step by 0.33π and radii run from 1.5 to 2.5 by i%5. For example, box 1 has a ≈ 1.037
    // and r = 1.75, which puts its centre near (0.89, -0.4, 1.51) with half size (0.35, 0.5, 0.3),
    // so its bottom at -0.9 sits just above the floor.
    const float a = static_cast<float>(i) * 0.33f * 3.14159f;
    const float r = 1.5f + 0.25f * static_cast<float>(i % 5);
    boxes.push_back({{r * std::cos(a), -0.5f + 0.1f * static_cast<float>(i % 4), r * std::sin(a)},
                     {0.3f + 0.05f * static_cast<float>(i % 3), 0.5f, 0.3f}});
  }
  return boxes;
}

// A unit box's 36 vertices (position, normal), scaled and moved by the model matrix.
std::vector<float> UnitBox() {
  // Each face is split into triangles a,b,c and a,c,d, with the face normal repeated. Six faces of
  // six vertices give 36 vertices of six floats, 216 floats in all, with a 24-byte stride and the
  // normal at byte 12.
  std::vector<float> v;
  auto quad = [&](std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c, std::array<float, 3> d,
                  std::array<float, 3> n) {
    for (const auto& p : {a, b, c, a, c, d}) v.insert(v.end(), {p[0], p[1], p[2], n[0], n[1], n[2]});
  };
  quad({1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1}, {1, 0, 0});
  quad({-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}, {-1, 0, 0});
  quad({-1, 1, -1}, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {0, 1, 0});
  quad({-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}, {0, -1, 0});
  quad({-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, {0, 0, 1});
  quad({-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1}, {0, 0, -1});
  return v;
}

// Scaling by the half sizes turns the unit box's ±1 corners into the box's extents, and the
// translation then places it at its centre.
fmx::TMatrix3D ModelOf(const TBox& ABox) {
  return fmx::TMatrix3D::CreateScaling({ABox.Half[0], ABox.Half[1], ABox.Half[2]}) *
         fmx::TMatrix3D::CreateTranslation({ABox.Centre[0], ABox.Centre[1], ABox.Centre[2]});
}

TNorvaleShaderLight PointLight() {
  // A light 3 above the grid centre with constant attenuation 1 and linear 0.05. Both the
  // voxelizing and the global-illumination lights use it.
  TNorvaleShaderLight light;
  light.LightType = 1;
  light.Position = {0, 3, 0, 1};
  light.Diffuse = fmx::TAlphaColorF::Create(1, 0.9f, 0.8f, 1);
  light.ConstantAttenuation = 1;
  light.LinearAttenuation = 0.05f;
  light.Intensity = 1;
  light.Enabled = 1;
  return light;
}

TNorvaleShaderLight DirectionalLight() {
  // Given only to the global-illumination pass, so the image depends on two lights while the grid
  // is lit by the point light alone.
  TNorvaleShaderLight light;
  light.LightType = 0;
  light.Position = {4, 6, 2, 1};
  light.Direction = {-0.4f, -0.8f, -0.2f, 0};
  light.Diffuse = fmx::TAlphaColorF::Create(0.6f, 0.6f, 0.7f, 1);
  light.ConstantAttenuation = 1;
  light.Intensity = 1;
  light.Scattering = {0.2f, 0.01f, 0.95f, 0.5f};
  light.Enabled = 1;
  return light;
}

// The G-buffer the global illumination reads: a floor seen from above, normals up.
std::vector<float> PositionData() {
  // One RGBA float texel per pixel on the plane y -1.0. x spans -4..4 across the width and z spans
  // -2..2 down the height; pixel (0,0) maps to (-3.9875, -1, -1.9875).
  std::vector<float> d;
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x)
      d.insert(d.end(), {(x + 0.5f) / Width * 8 - 4, -1.0f, (y + 0.5f) / Height * 4 - 2, 1});
  return d;
}
std::vector<float> NormalData() {
  std::vector<float> d;
  // Every texel holds the up normal (0,1,0) with w 1.
  for (int i = 0; i < Width * Height; ++i) d.insert(d.end(), {0.0f, 1.0f, 0.0f, 1});
  return d;
}

// An engine texture object over a GL texture made here (the engine binds it by handle).
TNorvaleTexture* Wrap(const std::vector<float>& AData) {
  // Builds a float RGBA render-target texture with nearest filtering and clamped edges, then fills
  // it through GL using its handle. The same handles go to the plain path, so both read identical
  // inputs.
  TNorvaleTexture* texture = TNorvaleTexture::Create();
  texture->SetStyle({fmx::TTextureStyle::RenderTarget});
  texture->SetComponents(TPixelFormatEx::RGBA32F);
  texture->SetFormat(TPixelFormatEx::RGBA);
  texture->SetDataType(TNorvaleTextureDataType::dtFloat);
  texture->SetMinFilter(fmx::TTextureFilter::Nearest);
  texture->SetMagFilter(fmx::TTextureFilter::Nearest);
  texture->SetWrapS(TNorvaleTextureWrap::ClampToEdge);
  texture->SetWrapT(TNorvaleTextureWrap::ClampToEdge);
  texture->SetSize(Width, Height);
  texture->Initialize();
  // The handle is used as the GL texture name.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture->Handle()));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, Width, Height, GL_RGBA, GL_FLOAT, AData.data());
  // Nearest filtering is set on the GL side as well, so each pixel samples only its own texel.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

std::vector<std::uint8_t> ReadVolume(GLuint AHandle) {
  // 64*64*(8*64) cells of four bytes each, 8,388,608 bytes in all: the whole stacked volume.
  std::vector<std::uint8_t> bytes(static_cast<size_t>(VoxelSize) * VoxelSize * VoxelSize * 8 * 4);
  glBindTexture(GL_TEXTURE_3D, AHandle);
  // Pack alignment 1 keeps rows tightly packed in the byte buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  glBindTexture(GL_TEXTURE_3D, 0);
  return bytes;
}

std::vector<std::uint8_t> ReadImage(GLuint AHandle) {
  // 320*160 RGBA8 pixels, 204,800 bytes.
  std::vector<std::uint8_t> bytes(static_cast<size_t>(Width) * Height * 4);
  glBindTexture(GL_TEXTURE_2D, AHandle);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return bytes;
}

// --- The engine ---------------------------------------------------------------------------

// The viewport as far as the passes need it; its render list is the boxes.
class TBenchViewport : public fmx::TFmxObject, public INorvaleViewport {
 public:
  // The passes below run on this renderer's shared context, which MainContext exposes.
  TBenchViewport() : TFmxObject(nullptr) {
    FCamera = new fmx::TCamera(this);
    FMain = new TForwardRenderer("viewport", this, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum},
                                 nullptr);
    FMain->Apply();
  }
  void BeforeDestruction() override {
    TFmxObject::BeforeDestruction();
    delete FMain;
    FMain = nullptr;
  }
  fmx::TFmxObject* GetViewportObject() override { return this; }
  fmx::TContext3D* GetContext() override { return GetCurrentRenderer()->SharedContext(); }
  TRenderer* GetCurrentRenderer() override { return FCurrent ? FCurrent : FMain; }
  void SetCurrentRenderer(TRenderer* ARenderer) override { FCurrent = ARenderer; }
  TRenderer* GetMainPassRenderer() override { return FMain; }
  fmx::TCamera* GetCurrentCamera() override { return FCamera; }
  Single GetViewportScale() override { return 1; }
  Single GetViewportWidth() override { return Width; }
  Single GetViewportHeight() override { return Height; }
  fmx::TAlphaColor GetViewportColor() override { return fmx::TAlphaColor(0xFF000000); }
  void ApplyLightSettings(fmx::TContext3D*) override {}
  void AddRenderPass(rtl::TComponent*) override {}
  void RemoveRenderPass(rtl::TComponent*) override {}
  void UpdateRenderPasses() override {}
  // Assumes the renderer's shared context is the engine's context type.
  TNorvaleContext* MainContext() const { return static_cast<TNorvaleContext*>(FMain->SharedContext()); }

 private:
  TRenderer* FMain = nullptr;
  TRenderer* FCurrent = nullptr;
  fmx::TCamera* FCamera = nullptr;
};

class TEngine {
 public:
  // The voxel pass gets the grid size, a frustum at (0,0,10) looking down -z with its other fields
  // left default, and the point light. The global-illumination pass gets the G-buffer textures,
  // the voxel pass as its grid, the strengths and both lights. The pass instances are made last,
  // once both passes are set up.
  TEngine() {
    FViewport = rtl::Create<TBenchViewport>();
    FVoxels = rtl::Create<TNorvaleRenderPassVoxelize>(FViewport, "voxels");
    FVoxels->SetViewport(FViewport);
    FVoxels->SetVoxelSize(VoxelSize);
    TNorvaleFrustum frustum;
    frustum.FPos = {0, 0, 10};
    frustum.FDir = {0, 0, -1};
    FVoxels->RendererContext()->SetFrustum(frustum);
    FVoxels->RendererContext()->AddLight(PointLight());
    FGI = rtl::Create<TNorvaleRenderPassGlobalIllum>(FViewport, "gi");
    FGI->SetViewport(FViewport);
    FPosition = Wrap(PositionData());
    FNormals = Wrap(NormalData());
    FGI->SetPosition(FPosition);
    FGI->SetNormals(FNormals);
    FGI->SetVoxelGeometry(FVoxels);
    FGI->SetShadowStrength(1.5f);
    FGI->SetReflectionStrength(0.5f);
    FGI->RendererContext()->AddLight(PointLight());
    FGI->RendererContext()->AddLight(DirectionalLight());
    FVoxelInstance = FVoxels->CreateRenderPassInstance(FViewport->MainContext());
    FGIInstance = FGI->CreateRenderPassInstance(FViewport->MainContext());
  }
  // Frees the instances before their passes, and the passes before the textures and the viewport
  // they were given.
  ~TEngine() {
    FVoxelInstance->Free();
    FGIInstance->Free();
    FGI->Free();
    FVoxels->Free();
    FPosition->Free();
    FNormals->Free();
    FViewport->Free();
  }
  void Voxelize() {
    // The lambda is the render context's draw callback, which is how the voxel pass is given the
    // boxes to draw.
    const TRenderContext rc = TRenderContext::Create(FViewport->MainContext(), FViewport, nullptr,
                                                     [this](PRenderContext) { DrawBoxes(); });
    FViewport->MainContext()->ExecuteRenderPass(FVoxelInstance, &rc);
    // glFinish makes each timed call wait until the GPU has finished, as the plain path does.
    glFinish();
  }
  void GlobalIllum() {
    // No draw callback is needed: the pass reads only the G-buffer textures and the voxel grid.
    const TRenderContext rc = TRenderContext::Create(FViewport->MainContext(), FViewport, nullptr, nullptr);
    FViewport->MainContext()->ExecuteRenderPass(FGIInstance, &rc);
    glFinish();
  }
  TNorvaleRenderPassVoxelize* Voxels() const { return FVoxels; }
  TNorvaleRenderPassGlobalIllum* GI() const { return FGI; }
  // These handles are passed to TPlain, so both paths sample the same G-buffer.
  GLuint PositionHandle() const { return static_cast<GLuint>(FPosition->Handle()); }
  GLuint NormalsHandle() const { return static_cast<GLuint>(FNormals->Handle()); }

 private:
  // As the viewport's render list draws meshes without a material of their own: the
  // context applies the pass's material to each draw (the pass's material given as the
  // object's as well would be applied twice per draw).
  void DrawBoxes() {
    // Draws on the voxel pass's renderer context. Each box's matrix is set both as the context
    // matrix and as a single instance, the counterpart of the per-instance matrix attributes the
    // plain path feeds. UnsetInstances keeps that instance out of later draws.
    auto* context = static_cast<TNorvaleContext*>(FVoxels->Renderer()->SharedContext());
    for (const TBox& box : FBoxes) {
      const fmx::TMatrix3D model = ModelOf(box);
      context->SetMatrix(model);
      context->SetInstances(1, &model);
      context->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FMesh.data(), nullptr,
                              {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Normal, 12}}, 24, 36, 2, 0,
                              nullptr);
      context->UnsetInstances();
    }
  }
  TBenchViewport* FViewport = nullptr;
  TNorvaleRenderPassVoxelize* FVoxels = nullptr;
  TNorvaleRenderPassGlobalIllum* FGI = nullptr;
  TNorvaleTexture* FPosition = nullptr;
  TNorvaleTexture* FNormals = nullptr;
  TRenderPass* FVoxelInstance = nullptr;
  TRenderPass* FGIInstance = nullptr;
  // The same boxes and mesh as the plain path, so the grids can be compared cell by cell.
  std::vector<TBox> FBoxes = SceneBoxes();
  std::vector<float> FMesh = UnitBox();
};

// --- The same in plain OpenGL --------------------------------------------------------------

GLuint Program(const std::vector<std::pair<GLenum, const char*>>& AStages) {
  // Compiles each stage and links them into one program.
  const GLuint p = glCreateProgram();
  std::vector<GLuint> shaders;
  for (const auto& [kind, text] : AStages) {
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    glAttachShader(p, s);
    shaders.push_back(s);
  }
  // Attribute locations must be bound before linking to take effect. a_ModelMatrix takes 12 and
  // the three locations after it, one per column.
  glBindAttribLocation(p, 0, "a_Position");
  glBindAttribLocation(p, 1, "a_Normal");
  glBindAttribLocation(p, 6, "a_TexCoord0");
  glBindAttribLocation(p, 12, "a_ModelMatrix");
  glLinkProgram(p);
  // Shaders attached to a program are only marked for deletion here; they are freed with the
  // program.
  for (GLuint s : shaders) glDeleteShader(s);
  return p;
}

class TPlain {
 public:
  TPlain(GLuint APosition, GLuint ANormals, const fmx::TPoint3D& ACenter, const fmx::TMatrix3D& AViewProjection,
         const TGlobalIllumShaderData& AGIData)
      : FPosition(APosition), FNormals(ANormals), FCenter(ACenter), FViewProjection(AViewProjection), FGIData(AGIData) {
    // Uses the engine materials' own shader texts, so both paths run identical shaders.
    FVoxelize = Program({{GL_VERTEX_SHADER, TVoxelizeMaterial::VertexShaderText()},
                         {GL_GEOMETRY_SHADER, TVoxelizeMaterial::GeometryShaderText()},
                         {GL_FRAGMENT_SHADER, TVoxelizeMaterial::FragmentShaderText()}});
    FGI = Program({{GL_VERTEX_SHADER, TGlobalIllumMaterial::VertexShaderText()},
                   {GL_FRAGMENT_SHADER, TGlobalIllumMaterial::FragmentShaderText()}});
    // One RGBA8 mip of 64x64x512: the eight 64-deep levels stacked along depth. Linear filtering
    // and clamp-to-border apply when the global-illumination pass samples it.
    glGenTextures(1, &FVolume);
    glBindTexture(GL_TEXTURE_3D, FVolume);
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8, VoxelSize, VoxelSize, 8 * VoxelSize);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
      glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_BORDER);
    glBindTexture(GL_TEXTURE_3D, 0);
    // Makes an RGBA8 texture and a frame buffer with it as attachment 0. The 64x64 one gives the
    // voxelizing draws their viewport; the 320x160 one receives the global-illumination image.
    auto target = [](GLuint& ATexture, GLuint& AFrame, int AWidth, int AHeight) {
      glGenTextures(1, &ATexture);
      glBindTexture(GL_TEXTURE_2D, ATexture);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, AWidth, AHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glBindTexture(GL_TEXTURE_2D, 0);
      glGenFramebuffers(1, &AFrame);
      glBindFramebuffer(GL_FRAMEBUFFER, AFrame);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ATexture, 0);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
    };
    target(FRaster, FRasterFrame, VoxelSize, VoxelSize);
    target(FImage, FImageFrame, Width, Height);
    // The voxel uniform block: a material and one point light. TextureOffset is filled per level
    // in Voxelize.
    TVoxelizeShaderData voxelData{};
    voxelData.Material.DiffuseColor = {1, 1, 1, 1};
    voxelData.Material.SpecularColor = {0.5f, 0.5f, 0.5f, 1};
    voxelData.Material.DiffuseReflectivity = 0.75f;
    voxelData.Material.SpecularReflectivity = 0.5f;
    voxelData.Material.Emissivity = 0.1f;
    voxelData.NumberOfLights = 1;
    voxelData.Lights[0] = PointLight();
    FVoxelData = voxelData;
    glGenBuffers(1, &FVoxelBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, FVoxelBlock);
    glBufferData(GL_UNIFORM_BUFFER, sizeof(FVoxelData), &FVoxelData, GL_DYNAMIC_DRAW);
    glGenBuffers(1, &FGIBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, FGIBlock);
    // The global-illumination block is copied from the engine material's shader data, taken in
    // main.
    glBufferData(GL_UNIFORM_BUFFER, sizeof(FGIData), &FGIData, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glGenVertexArrays(1, &FArray);
    glGenBuffers(1, &FVertices);
    glGenBuffers(1, &FInstance);
  }
  ~TPlain() {
    glDeleteProgram(FVoxelize);
    glDeleteProgram(FGI);
    const GLuint textures[] = {FVolume, FRaster, FImage};
    glDeleteTextures(3, textures);
    const GLuint frames[] = {FRasterFrame, FImageFrame};
    glDeleteFramebuffers(2, frames);
    const GLuint buffers[] = {FVoxelBlock, FGIBlock, FVertices, FInstance};
    glDeleteBuffers(4, buffers);
    glDeleteVertexArrays(1, &FArray);
  }

  void Voxelize() {
    // Each level draws the whole scene again with its own scale, so 8 levels times 20 boxes make
    // 160 draws per call.
    static const float scales[8] = {2, 4, 8, 16, 32, 48, 64, 128};
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    // Clearing to zero leaves every cell with alpha 0, which Agree reads as unoccupied.
    glClearTexImage(FVolume, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero);
    glBindFramebuffer(GL_FRAMEBUFFER, FRasterFrame);
    glViewport(0, 0, VoxelSize, VoxelSize);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    // Colour writes are off: the 64x64 frame buffer only sizes the rasterisation, and the results
    // go to the volume bound as a layered write-only image on unit 0.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glUseProgram(FVoxelize);
    glBindVertexArray(FArray);
    glBindImageTexture(0, FVolume, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8);
    glUniform1i(glGetUniformLocation(FVoxelize, "_Texture3D"), 0);
    const GLint modelViewProjection = glGetUniformLocation(FVoxelize, "_ModelViewProjectionMatrix");
    glUniform3f(glGetUniformLocation(FVoxelize, "_VoxelCenter"), FCenter.X, FCenter.Y, FCenter.Z);
    const GLint sceneScale = glGetUniformLocation(FVoxelize, "_SceneScale");
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, FVoxelBlock);
    for (int level = 0; level < 8; ++level) {
      glUniform1f(sceneScale, scales[level]);
      // Level L writes from depth slice L*64 onward; level 3, for example, fills slices 192..255.
      // The block is re-uploaded before that level's draws.
      FVoxelData.TextureOffset = {0, 0, static_cast<float>(level * VoxelSize)};
      glBindBuffer(GL_UNIFORM_BUFFER, FVoxelBlock);
      glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(FVoxelData), &FVoxelData);
      for (const TBox& box : FBoxes) {
        const fmx::TMatrix3D model = ModelOf(box);
        // Every draw sets the object's model-view-projection matrix, as the engine's material
        // must; the geometry shader replaces the position, so only the upload counts.
        const fmx::TMatrix3D mvp = model * FViewProjection;
        // Passes the 16 floats starting at the matrix's first element, untransposed.
        glUniformMatrix4fv(modelViewProjection, 1, GL_FALSE, &mvp.m11);
        glBindBuffer(GL_ARRAY_BUFFER, FVertices);
        // Re-uploads the mesh for every box, one upload per draw.
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(FMesh.size() * sizeof(float)), FMesh.data(),
                     GL_STREAM_DRAW);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 24, nullptr);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(12));
        glEnableVertexAttribArray(1);
        glBindBuffer(GL_ARRAY_BUFFER, FInstance);
        glBufferData(GL_ARRAY_BUFFER, sizeof(model), &model, GL_STREAM_DRAW);
        // The model matrix becomes one instance: attributes 12-15 are its four 16-byte columns in
        // a 64-byte stride, each with divisor 1.
        for (GLuint column = 0; column < 4; ++column) {
          glVertexAttribPointer(12 + column, 4, GL_FLOAT, GL_FALSE, 64, reinterpret_cast<const void*>(column * 16));
          glEnableVertexAttribArray(12 + column);
          glVertexAttribDivisor(12 + column, 1);
        }
        glDrawArraysInstanced(GL_TRIANGLES, 0, 36, 1);
      }
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Makes the image writes visible to later image access and texture fetches, that is, the
    // global-illumination sampling and the read-back in Agree.
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    // Resets the divisors and disables every attribute used here, so later draws with this vertex
    // array start from plain per-vertex attributes.
    for (GLuint location : {0u, 1u, 12u, 13u, 14u, 15u}) {
      glVertexAttribDivisor(location, 0);
      glDisableVertexAttribArray(location);
    }
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    // Waits for the GPU so each timed call includes the whole voxelization.
    glFinish();
    // Bound here outside the engine: its context binds again what it draws with.
    TNorvaleContextOpenGLES::ForgetGLBindings();
  }

  void GlobalIllum() {
    // Renders into the 320x160 image after clearing it to opaque black.
    glBindFramebuffer(GL_FRAMEBUFFER, FImageFrame);
    glViewport(0, 0, Width, Height);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    const float black[4] = {0, 0, 0, 1};
    glClearBufferfv(GL_COLOR, 0, black);
    glUseProgram(FGI);
    glBindVertexArray(FArray);
    // Position, normals and the volume go to units 1-3, and each sampler uniform is set to its
    // unit by name; unit 0 is left unused.
    const GLuint textures[3] = {FPosition, FNormals, FVolume};
    const GLenum targets[3] = {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_3D};
    const char* names[3] = {"_PositionTexture", "_NormalsTexture", "_VoxelGeometry"};
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE1 + i);
      glBindTexture(targets[i], textures[i]);
      glUniform1i(glGetUniformLocation(FGI, names[i]), 1 + i);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, FGIBlock);
    // The block is re-uploaded and bound at point 0 every call.
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(FGIData), &FGIData);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, FGIBlock);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(FGI, "_ModelViewProjMatrix"), 1, GL_FALSE, identity);
    // Strip order bottom-left, bottom-right, top-left, top-right, with texture coordinates 0..1,
    // so (0,0) samples the first texel of the G-buffer textures.
    const float v[] = {-1, -1, 0, 0, 0, 1, -1, 0, 1, 0, -1, 1, 0, 0, 1, 1, 1, 0, 1, 1};
    glBindBuffer(GL_ARRAY_BUFFER, FVertices);
    glBufferData(GL_ARRAY_BUFFER, sizeof(v), v, GL_STREAM_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, nullptr);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(6, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
    glEnableVertexAttribArray(6);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(6);
    glDisableVertexAttribArray(0);
    for (int i = 0; i < 3; ++i) {
      glActiveTexture(GL_TEXTURE1 + i);
      glBindTexture(targets[i], 0);
    }
    glActiveTexture(GL_TEXTURE0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    glFinish();
    // Bound here outside the engine: its context binds again what it draws with.
    TNorvaleContextOpenGLES::ForgetGLBindings();
  }
  GLuint Volume() const { return FVolume; }
  GLuint Image() const { return FImage; }

 private:
  // Texture names owned by the engine; the destructor deletes only what this class created.
  GLuint FPosition, FNormals;
  fmx::TPoint3D FCenter;
  fmx::TMatrix3D FViewProjection;
  TGlobalIllumShaderData FGIData;
  TVoxelizeShaderData FVoxelData{};
  GLuint FVoxelize = 0, FGI = 0, FVolume = 0, FRaster = 0, FRasterFrame = 0, FImage = 0, FImageFrame = 0;
  GLuint FVoxelBlock = 0, FGIBlock = 0, FArray = 0, FVertices = 0, FInstance = 0;
  std::vector<TBox> FBoxes = SceneBoxes();
  std::vector<float> FMesh = UnitBox();
};

// The engine is created first because TPlain is built from its handles and pass data.
TEngine* GEngine = nullptr;
TPlain* GPlain = nullptr;

void BM_EngineVoxelize(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  for (auto _ : AState) GEngine->Voxelize();
}
BENCHMARK(BM_EngineVoxelize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGLVoxelize(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  for (auto _ : AState) GPlain->Voxelize();
}
BENCHMARK(BM_PlainGLVoxelize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineGlobalIllum(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  for (auto _ : AState) GEngine->GlobalIllum();
}
BENCHMARK(BM_EngineGlobalIllum)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGLGlobalIllum(benchmark::State& AState) {
  if (glbench::SkipWithoutContext(AState)) return;
  for (auto _ : AState) GPlain->GlobalIllum();
}
BENCHMARK(BM_PlainGLGlobalIllum)->Unit(benchmark::kMillisecond)->UseRealTime();

// The grids: cells occupied in one and not the other, and the largest colour difference
// among cells both occupy. The images: the largest channel difference.
bool Agree() {
  // The engine's volume is read through its GL handle with the same layout as the plain path's.
  const std::vector<std::uint8_t> a = ReadVolume(static_cast<GLuint>(GEngine->Voxels()->GetTexture3D()->Handle()));
  const std::vector<std::uint8_t> b = ReadVolume(GPlain->Volume());
  size_t occupied = 0, differ = 0;
  int colour = 0;
  // Steps four bytes per cell. A cell counts as occupied only with alpha 255, and occupied counts
  // only the engine's grid.
  for (size_t i = 0; i < a.size(); i += 4) {
    const bool inA = a[i + 3] == 255, inB = b[i + 3] == 255;
    occupied += inA;
    if (inA != inB) ++differ;
    // Colour is compared over RGB, and only where both grids occupy the cell.
    if (inA && inB)
      for (size_t c = 0; c < 3; ++c) colour = std::max(colour, std::abs(int(a[i + c]) - int(b[i + c])));
  }
  const std::vector<std::uint8_t> x = ReadImage(static_cast<GLuint>(GEngine->GI()->GetOutputTexture()->Handle()));
  const std::vector<std::uint8_t> y = ReadImage(GPlain->Image());
  int image = 0;
  // The images are compared over all four channels of every pixel.
  for (size_t i = 0; i < x.size(); ++i) image = std::max(image, std::abs(int(x[i]) - int(y[i])));
  std::fprintf(stderr, "grid: %zu cells occupied, %zu differ, colours within %d/255; image within %d/255\n", occupied,
               differ, colour, image);
  // Requiring a non-empty grid keeps two empty grids from passing as agreeing. Occupancy must
  // match exactly, with colours within 1/255 and the image within 2/255.
  return occupied > 0 && differ == 0 && colour <= 1 && image <= 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!glbench::InitializeBenchmarks(argc, argv)) return 1;
  const glbench::TGLContextScope context;
  int result = 0;
  if (context.Up()) {
    // The engine runs both passes once before TPlain is built from its voxel centre, texture
    // matrix and material data.
    GEngine = new TEngine();
    GEngine->Voxelize();
    GEngine->GlobalIllum();
    // The voxel pass's texture matrix serves as the view-projection that TPlain multiplies each
    // model matrix by.
    GPlain = new TPlain(GEngine->PositionHandle(), GEngine->NormalsHandle(), GEngine->Voxels()->VoxelCenter(),
                        GEngine->Voxels()->GetTextureMatrix(nullptr, false), GEngine->GI()->Material()->ShaderData());
    GPlain->Voxelize();
    GPlain->GlobalIllum();
    // Twice each, so that what one leaves bound cannot hide in the other's image.
    GEngine->Voxelize();
    GEngine->GlobalIllum();
    GPlain->Voxelize();
    GPlain->GlobalIllum();
    if (!Agree()) {
      std::fprintf(stderr, "the engine's and the plain OpenGL results differ\n");
      result = 1;
    }
  } else {
    std::fprintf(stderr, "no OpenGL context: %s\n", context.Failure().c_str());
    result = 1;
  }
  // The benchmarks run only when a context came up and both grids and images agreed.
  if (result == 0) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The plain path is freed before the engine whose texture handles it uses, and both go while the
  // context scope is still alive; delete accepts the null pointers left when no context came up.
  delete GPlain;
  delete GEngine;
  return result;
}
