/*
 * Implements the test doubles declared in PassTestSupport.h. TFakeViewport stands in for the
 * viewport: it owns a main renderer and a camera, keeps the passes registered with it, and renders
 * a frame in the order pre-processing, main pass with composite, then post-processing.
 * TQuadMaterial registers its own uniquely named pair of GLSL shaders and sets its colour,
 * emissive and translucent flag before each draw. DrawQuads uses that material to draw each TQuad
 * as two triangles. The texture helpers move BGRA8 pixels in and out of GL textures, and BGRA,
 * Channel and PixelNear pack, unpack and compare those pixels.
 */
#include "PassTestSupport.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

#include "fmx/Shaders.h"

namespace nvtest {

namespace {

// Positions pass through unchanged, so quad corners are given directly in clip space.
const char* const QuadVertexShader =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "void main() { gl_Position = vec4(a_Position, 1.0); }\n";

// Opaque: albedo, alpha 0, position, normal, emissive. Translucent (weight 1): the
// premultiplied colour with its alpha as weight, and the alpha into the reveal target.
const char* const QuadPixelShader =
    "#version 430\n"
    "uniform vec4 _Color;\n"
    "uniform vec4 _Emissive;\n"
    "uniform float _Translucent;\n"
    "layout(location = 0) out vec4 o_Albedo;\n"
    "layout(location = 1) out vec4 o_Alpha;\n"
    "layout(location = 2) out vec4 o_Position;\n"
    "layout(location = 3) out vec4 o_Normal;\n"
    "layout(location = 4) out vec4 o_Emissive;\n"
    "void main() {\n"
    "  if (_Translucent > 0.5) {\n"
    "    o_Albedo = vec4(_Color.rgb * _Color.a, _Color.a);\n"
    "    o_Alpha = vec4(_Color.a);\n"
    "  } else {\n"
    "    o_Albedo = vec4(_Color.rgb, 1.0);\n"
    "    o_Alpha = vec4(0.0);\n"
    "  }\n"
    "  o_Position = vec4(0.0);\n"
    "  o_Normal = vec4(0.0);\n"
    "  o_Emissive = _Emissive;\n"
    "}\n";

// Gives each material unique shader names. It only ever increases, so names never repeat within a
// run.
int GMaterialNumber = 0;

}  // namespace

TQuadMaterial::~TQuadMaterial() {
  // An empty FNumber means DoInitialize never ran, so no shaders were registered under this
  // material's names.
  if (FNumber.empty()) return;
  fmx::TShaderManager::UnregisterShader("test-quad-" + FNumber + ".fvs");
  fmx::TShaderManager::UnregisterShader("test-quad-" + FNumber + ".fps");
}

void TQuadMaterial::DoInitialize() {
  // Pre-increment: the first material gets "1" and registers "test-quad-1.fvs" and
  // "test-quad-1.fps".
  const std::string n = std::to_string(++GMaterialNumber);
  FNumber = n;
  using K = fmx::TContextShaderVariableKind;
  fmx::TShaderManager::RegisterShaderFromData(
      "test-quad-" + n + ".fvs", fmx::TContextShaderKind::VertexShader, "",
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, QuadVertexShader, {})});
  // Declares the three variables that DoApply sets by name: Color and Emissive as vectors,
  // Translucent as a float.
  fmx::TShaderManager::RegisterShaderFromData(
      "test-quad-" + n + ".fps", fmx::TContextShaderKind::PixelShader, "",
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, QuadPixelShader,
                                         {fmx::TContextShaderVariable::Create("Color", K::Vector, 0, 1),
                                          fmx::TContextShaderVariable::Create("Emissive", K::Vector, 1, 1),
                                          fmx::TContextShaderVariable::Create("Translucent", K::Float, 2, 1)})});
  // Fetches the shared shaders under the names just registered, so each material draws with its
  // own pair.
  SetShaders(fmx::TShaderManager::GetSharedShader("test-quad-" + n + ".fvs"),
             fmx::TShaderManager::GetSharedShader("test-quad-" + n + ".fps"));
}

void TQuadMaterial::DoApply(fmx::TContext3D* AContext) {
  // The base apply runs first; the variables are set after it.
  TCustomMaterial::DoApply(AContext);
  // Null when the context is not a TNorvaleContext. The translucent flag then stays 0 and the
  // shader takes the opaque path.
  auto* context = dynamic_cast<TNorvaleContext*>(AContext);
  const fmx::TVector3D color{Color[0], Color[1], Color[2], Color[3]};
  const fmx::TVector3D emissive{Emissive[0], Emissive[1], Emissive[2], Emissive[3]};
  // The flag travels as the x of a vector. The shader tests it against 0.5, so 1 selects the
  // premultiplied translucent output.
  const fmx::TVector3D translucent{context && context->TranslucentRendering() ? 1.0f : 0.0f, 0, 0, 0};
  AContext->SetShaderVariable("Color", std::span<const fmx::TVector3D>(&color, 1));
  AContext->SetShaderVariable("Emissive", std::span<const fmx::TVector3D>(&emissive, 1));
  AContext->SetShaderVariable("Translucent", std::span<const fmx::TVector3D>(&translucent, 1));
}

TCountingPass::~TCountingPass() = default;

// --- Fake viewport -------------------------------------------------------------------------

TFakeViewport::TFakeViewport(int AWidth, int AHeight, Single AScale, TRendererFlags AMainFlags, TRendererType AType)
    : TFmxObject(nullptr), FWidth(static_cast<Single>(AWidth)), FHeight(static_cast<Single>(AHeight)), FScale(AScale) {
  // The camera is owned by this viewport.
  FCamera = new fmx::TCamera(this);
  // Any type other than ForwardRenderer gives a legacy renderer.
  if (AType == TRendererType::ForwardRenderer)
    FMainRenderer = new TForwardRenderer("viewport", this, AMainFlags, nullptr);
  else
    FMainRenderer = new TLegacyRenderer("viewport", this, AMainFlags, nullptr);
  // The renderer is sized and applied here, before any pass attaches, so its shared context
  // already has the viewport size.
  FMainRenderer->Resize({AWidth, AHeight}, AScale);
  FMainRenderer->Apply();
  FQuadMaterial.reset(rtl::Create<TQuadMaterial>());
}

TFakeViewport::~TFakeViewport() {
  // A viewport on the stack is never freed through Free: its renderer (and the GL objects
  // of it) goes here, the way Free lets it go.
  if (FMainRenderer) BeforeDestruction();
}

void TFakeViewport::BeforeDestruction() {
  // Base first, then the renderer is deleted. Nulling FMainRenderer makes the destructor skip a
  // second call after Free.
  TFmxObject::BeforeDestruction();
  delete FMainRenderer;
  FMainRenderer = nullptr;
  // Also cleared because it may point at a pass's renderer. GetCurrentRenderer then returns null
  // and GetContext returns null.
  FCurrentRenderer = nullptr;
}

fmx::TContext3D* TFakeViewport::GetContext() {
  TRenderer* renderer = GetCurrentRenderer();
  return renderer ? renderer->SharedContext() : nullptr;
}

TNorvaleContext* TFakeViewport::MainContext() const {
  return FMainRenderer ? dynamic_cast<TNorvaleContext*>(FMainRenderer->SharedContext()) : nullptr;
}

TRenderer* TFakeViewport::GetCurrentRenderer() {
  // Lazy fallback: whenever no renderer is current, including after SetCurrentRenderer(nullptr),
  // the main renderer becomes current.
  if (!FCurrentRenderer) FCurrentRenderer = FMainRenderer;
  return FCurrentRenderer;
}

void TFakeViewport::SetCurrentRenderer(TRenderer* ARenderer) {
  // Counts every call, even one that sets the same renderer again.
  ++CurrentRendererChanges;
  FCurrentRenderer = ARenderer;
}

void TFakeViewport::AddRenderPass(rtl::TComponent* AController) {
  // A duplicate is not added twice, but the update of all passes runs on every call.
  if (std::find(FPasses.begin(), FPasses.end(), AController) == FPasses.end()) FPasses.push_back(AController);
  UpdateRenderPasses();
}

// Removes every occurrence and triggers no update.
void TFakeViewport::RemoveRenderPass(rtl::TComponent* AController) { std::erase(FPasses, AController); }

void TFakeViewport::UpdateRenderPasses() {
  // Iterates a copy, so a pass that adds or removes passes during its callback cannot invalidate
  // the loop.
  const std::vector<rtl::TComponent*> passes = FPasses;
  for (rtl::TComponent* pass : passes)
    if (auto* controller = dynamic_cast<TNorvaleRenderPassController*>(pass)) controller->UpdateRenderPass();
}

void TFakeViewport::Resize(int AWidth, int AHeight) {
  FWidth = static_cast<Single>(AWidth);
  FHeight = static_cast<Single>(AHeight);
  // Resets the current renderer to the main one before the passes react, so their UpdateOnResize
  // sees the main renderer as current.
  FCurrentRenderer = FMainRenderer;
  FMainRenderer->Resize({AWidth, AHeight}, FScale);
  FMainRenderer->Apply();
  const std::vector<rtl::TComponent*> passes = FPasses;
  for (rtl::TComponent* pass : passes)
    if (auto* controller = dynamic_cast<TNorvaleRenderPassController*>(pass)) controller->UpdateOnResize();
}

TRenderContext TFakeViewport::MakeRenderContext() {
  // The list procedure draws the render list alone, as the viewport's does: the pass that
  // asks for it has bound its renderer and composes nothing.
  return TRenderContext::Create(GetContext(), this, [this](PRenderContext ARc) { RenderMainPass(ARc); },
                                [this](PRenderContext) {
                                  // Both lists are drawn straight through, without the opaque and
                                  // translucent Begin/End phases of RenderMainPass.
                                  DrawQuads(Opaque);
                                  DrawQuads(Translucent);
                                });
}

void TFakeViewport::DrawQuads(const std::vector<TQuad>& AQuads) {
  // The static_cast holds because the constructor always creates FQuadMaterial as a TQuadMaterial.
  auto* material = static_cast<TQuadMaterial*>(FQuadMaterial.get());
  // Uses the current renderer's context, which may belong to a pass that has bound its own
  // renderer.
  fmx::TContext3D* context = GetCurrentRenderer()->SharedContext();
  // Both windings: the quads are drawn whichever way the context culls.
  context->SetContextState(fmx::TContextState::csAllFace);
  for (const TQuad& quad : AQuads) {
    const float z = quad.Z;
    // Two triangles, (x0,y0)(x1,y0)(x0,y1) and (x1,y0)(x1,y1)(x0,y1): six vertices of three floats
    // each.
    const float vertices[] = {quad.X0, quad.Y0, z, quad.X1, quad.Y0, z, quad.X0, quad.Y1, z,
                              quad.X1, quad.Y0, z, quad.X1, quad.Y1, z, quad.X0, quad.Y1, z};
    // DoApply reads Color and Emissive on each draw, so they are set per quad before drawing.
    material->Color = quad.Color;
    material->Emissive = quad.Emissive;
    context->DrawPrimitives(fmx::TPrimitivesKind::Triangles, vertices, nullptr, {{fmx::TVertexFormat::Vertex, 0}}, 12, 6,
                            2, 0, material);
  }
}

void TFakeViewport::RenderMainPass(PRenderContext ARenderContext) {
  TRenderer* renderer = GetCurrentRenderer();
  // Each Begin call decides whether that phase draws, but the matching End call always runs.
  if (renderer->BeginOpaqueRendering()) DrawQuads(Opaque);
  renderer->EndOpaqueRendering();
  if (renderer->BeginTranslucentRendering()) DrawQuads(Translucent);
  renderer->EndTranslucentRendering();
  // Only composite renderers compose; a legacy renderer ends after the translucent phase.
  if (auto* composite = dynamic_cast<TCompositeRenderer*>(renderer)) composite->Composite(ARenderContext);
}

void TFakeViewport::RenderFrame() {
  TNorvaleContext* context = MainContext();
  context->ResetRenderPasses();
  const TRenderContext rc = MakeRenderContext();
  context->PreProcessing(&rc);
  // The main renderer is made current again because pre-processing passes may have switched it.
  FCurrentRenderer = FMainRenderer;
  FMainRenderer->BeginMainRenderPass(FCamera->CameraMatrix(), FCamera->AngleOfView());
  try {
    RenderMainPass(&rc);
  } catch (...) {
    FMainRenderer->EndMainRenderPass();
    throw;
  }
  FMainRenderer->EndMainRenderPass();
  context->PostProcessing(&rc);
}

// --- Textures ------------------------------------------------------------------------------

std::vector<std::uint32_t> ReadTexture(fmx::TTexture* ATexture) {
  // The size is computed in size_t so width times height cannot overflow int. Every pixel starts
  // at 0.
  std::vector<std::uint32_t> pixels(static_cast<size_t>(ATexture->Width()) * ATexture->Height(), 0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(ATexture->Handle()));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // Reads mip level 0 as BGRA bytes. On a little-endian host each uint32 then reads as 0xAARRGGBB,
  // the layout BGRA() builds.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return pixels;
}

fmx::TTexture* MakeTexture(int AWidth, int AHeight, const std::vector<std::uint32_t>& APixels, bool ALinear) {
  TNorvaleTexture* texture = TNorvaleTexture::Create();
  texture->SetStyle({fmx::TTextureStyle::RenderTarget});
  texture->SetMinFilter(ALinear ? fmx::TTextureFilter::Linear : fmx::TTextureFilter::Nearest);
  texture->SetMagFilter(ALinear ? fmx::TTextureFilter::Linear : fmx::TTextureFilter::Nearest);
  texture->SetWrapS(TNorvaleTextureWrap::ClampToEdge);
  texture->SetWrapT(TNorvaleTextureWrap::ClampToEdge);
  texture->SetSize(AWidth, AHeight);
  texture->Initialize();
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture->Handle()));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, AWidth, AHeight, GL_BGRA, GL_UNSIGNED_BYTE, APixels.data());
  // Filter and wrap are also set directly on the GL texture after the upload.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, ALinear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, ALinear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  return texture;
}

std::uint32_t BGRA(int AR, int AG, int AB, int AA) {
  // Packs to 0xAARRGGBB; for example, BGRA(255, 0, 0) is 0xFFFF0000. Arguments are not masked, so
  // values above 255 spill into the next channel.
  return (static_cast<std::uint32_t>(AA) << 24) | (static_cast<std::uint32_t>(AR) << 16) |
         (static_cast<std::uint32_t>(AG) << 8) | static_cast<std::uint32_t>(AB);
}

int Channel(std::uint32_t APixel, int AIndex) {
  // The shifts are indexed r, g, b, a, so AIndex must be 0 to 3.
  static const int shifts[4] = {16, 8, 0, 24};
  return static_cast<int>((APixel >> shifts[AIndex]) & 0xFF);
}

::testing::AssertionResult PixelNear(std::uint32_t AActual, std::array<double, 4> AExpected, double ATolerance) {
  for (int i = 0; i < 4; ++i) {
    // A negative expected value skips that channel.
    if (AExpected[i] < 0) continue;  // not checked
    // Expected values are in 0..1 and scaled by 255. For example, 0.5 with tolerance 0.01 accepts
    // 125 to 130, since |c − 127.5| must not exceed 2.55.
    if (std::abs(Channel(AActual, i) - AExpected[i] * 255.0) > ATolerance * 255.0 + 1e-9)
      return ::testing::AssertionFailure() << "channel " << i << ": " << Channel(AActual, i) << " vs "
                                           << AExpected[i] * 255.0;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace nvtest
