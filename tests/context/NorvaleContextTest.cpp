// The engine's render context on the OpenGL backend and the shared context holder:
// off-screen texture contexts of 64x64 pixels, checked through read-back pixels.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GLEnvironment.h"
#include "Norvale.Context.GLES.Windows.h"
#include "Norvale.Context.h"
#include "fmx/Bitmaps.h"
#include "fmx/CanvasLock.h"
#include "fmx/Context3D.h"
#include "rtl/Log.h"

using namespace Norvale;
using fmx::TAlphaColor;

namespace {

// Every TTextureContext defaults to this many pixels per side, and the pixel coordinates checked
// below come from it: clip x from -1 to 1 spans columns 0 to 63, so clip 0 lands on column 32 and
// clip ±0.5 on columns 16 and 48.
constexpr int Size = 64;

// No matrix is applied, so the vertex positions the tests pass are clip coordinates as they stand;
// the colour goes through unchanged to the pixel stage.
const char* const VertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec4 a_Color;\n"
    "out vec4 v_Color;\n"
    "void main() { v_Color = a_Color; gl_Position = vec4(a_Position, 1.0); }\n";
// The result is the vertex colour times the tint, component by component; the tests set the tint
// through the variable name "Tint" given in UseColorProgram.
const char* const PixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "uniform vec4 _Tint;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color * _Tint; }\n";

// A texture context with its texture (freed context first).
class TTextureContext {
 public:
  // Size and RenderTarget style are set on the texture before the context is built from it. The
  // static_cast does no check: it relies on the manager's default class being the engine's
  // context, which SharedContextIsRegisteredAndReportsTheDriver asserts. ADepthStencil is passed
  // straight to the manager.
  explicit TTextureContext(int AWidth = Size, int AHeight = Size, bool ADepthStencil = true) {
    FTexture.SetSize(AWidth, AHeight);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, ADepthStencil)));
  }
  // Lets tests write ctx->BeginScene(); the wrapper keeps ownership, and callers must not free the
  // pointer.
  TNorvaleContext* operator->() const { return FContext.get(); }
  TNorvaleContext* Get() const { return FContext.get(); }
  // Tests compare this address with what the context reports as its current and default texture.
  fmx::TTexture& Texture() { return FTexture; }

  // The rendered image, rows top-down.
  rtl::TOwned<fmx::TBitmap> ReadBack() {
    // The rectangle covers the whole texture, so every pixel of the target is copied. The bitmap
    // is owned by the caller through TOwned.
    rtl::TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>(FTexture.Width(), FTexture.Height()));
    FContext->CopyToBitmap(bitmap.get(), fmx::TRect::Create(0, 0, FTexture.Width(), FTexture.Height()));
    return bitmap;
  }

 private:
  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
};

// Row-major lookup: index = AY * width + AX, so (5, 40) in a 64-wide bitmap is element 2565. AY is
// widened to size_t before the multiply. The index is not range-checked, so callers must stay
// inside the bitmap.
std::uint32_t Pixel(const fmx::TBitmap& ABitmap, int AX, int AY) {
  return ABitmap.Pixels()[static_cast<size_t>(AY) * ABitmap.Width() + AX];
}

// One colour vertex: position (3 floats) and packed colour.
struct TColorVertex {
  // Three floats take bytes 0 to 11, so Color starts at byte 12 and the struct is 16 bytes. That
  // size is the stride the draws pass, and 16 is written out literally in the DirectDrawPrimitives
  // call.
  float X, Y, Z;
  std::uint32_t Color;
};
// The offsets 0 and 12 must match TColorVertex's layout. If the struct changed without this table,
// the colour would be read from the wrong bytes.
const fmx::TVertexDeclaration ColorDeclaration = {{fmx::TVertexFormat::Vertex, 0}, {fmx::TVertexFormat::Color0, 12}};

// Fixture shared by every test below; the colour program it builds lives in static members, so all
// tests of the suite reuse one linked pair.
class NorvaleContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a context every test fails, as the other GL tests do: a machine without
    // OpenGL must not pass by running none of them.
    NV_REQUIRE_GL();
    // The draw counters are static, so they are zeroed before each test;
    // CurrentPassMaterialWrapsTheDraw expects exactly one draw call without resetting them itself.
    TNorvaleContext::ResetDrawCallDiagnostics();
  }

  // Compiles the colour program (once per suite) and makes it current on AContext.
  static void UseColorProgram(TNorvaleContext* AContext) {
    // Only FVS is checked because the two shaders are always created together, so both are null or
    // both are set.
    if (!FVS) {
      FVS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::VertexShader, "NorvaleContextTest.VS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(VertexSource), {})}));
      FPS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::PixelShader, "NorvaleContextTest.PS",
          {fmx::TContextShaderSource::Create(
              fmx::TContextShaderArch::GLSL, std::string(PixelSource),
              {fmx::TContextShaderVariable::Create("Tint", fmx::TContextShaderVariableKind::Vector, 0, 1)})}));
    }
    // Tint is reset to white on every call. White leaves vertex colours unchanged, and a test that
    // wants another tint sets it after this call, as the yellow-tint test does.
    AContext->SetShaders(FVS.get(), FPS.get());
    AContext->SetShaderVariable("Tint", fmx::claWhite);
  }

  // The program goes with its stages, so no later pair with reused handles finds it.
  static void TearDownTestSuite() {
    // Guarded because a suite run may never have built the colour program; the pair is removed
    // while both shaders still exist.
    if (FVS) TNorvaleContext::RemoveProgram(FVS.get(), FPS.get());
    FVS.reset();
    FPS.reset();
  }

  // Shared by all tests of the suite and freed only in TearDownTestSuite; a test that removes the
  // program leaves these alive, so the next UseColorProgram links the pair again.
  static inline rtl::TOwned<fmx::TContextShader> FVS;
  static inline rtl::TOwned<fmx::TContextShader> FPS;
};

}  // namespace

// Checks the registration and the driver facts the engine reports against direct GL queries.
TEST_F(NorvaleContext, SharedContextIsRegisteredAndReportsTheDriver) {
  EXPECT_EQ(fmx::TContextManager::DefaultContextClass(), &TContextOpenGLWindows::Class);
  EXPECT_TRUE(TNorvaleContext::IsContextAvailable());
  // libepoxy reports the version as major times ten plus minor, so 43 means 4.3, the level the
  // "#version 430" shaders need.
  EXPECT_GE(epoxy_gl_version(), 43);
  // The driver's own answers, whatever the driver.
  GLint profile = 0;
  glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
  // A compatibility-profile context is required; on failure the driver's version string is printed
  // to help diagnose.
  EXPECT_NE(profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT, 0) << TNorvaleContext::GetVersion();
  EXPECT_EQ(TNorvaleContext::GetVendorName(), reinterpret_cast<const char*>(glGetString(GL_VENDOR)));
  EXPECT_EQ(TNorvaleContext::GetRendererName(), reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  EXPECT_EQ(TNorvaleContext::GetVersion(), reinterpret_cast<const char*>(glGetString(GL_VERSION)));
  EXPECT_FALSE(TNorvaleContext::GetRendererName().empty());
  // The static count must hold at least one buffer and agree with the live query.
  EXPECT_GE(TNorvaleContext::MaxDrawBufferCount, 1);
  EXPECT_EQ(TNorvaleContext::MaxDrawBufferCount, TNorvaleContext::MaxDrawBuffers());
  EXPECT_EQ(TNorvaleContext::GetShaderArch(), fmx::TContextShaderArch::GLSL);
  EXPECT_TRUE(TNorvaleContext::PlatformClass().PlatformStyle().Contains(fmx::TContextStyle::RenderTargetFlipped));

  // Every engine context draws through the one holder.
  TTextureContext a, b;
  // Two texture contexts exist here, yet the list still counts one, and the shared context is a
  // separate object from a.
  EXPECT_EQ(TCustomContextWindows::ContextListCount(), 1);
  EXPECT_NE(a.Get(), TCustomContextWindows::SharedContext());
  EXPECT_TRUE(a->Valid());
}

// The capture starts empty, so exactly these two lines come from this one call, in this order.
TEST_F(NorvaleContext, RegistrationWritesItsLogLines) {
  rtl::TLogCapture log;
  RegisterOpenGLContext();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Registering Norvale3D TContextOpenGLWindows context [at runtime]...",
                                                   "Norvale3D TContextOpenGLWindows context registered [at runtime]"}));
  EXPECT_EQ(fmx::TContextManager::DefaultContextClass(), &TContextOpenGLWindows::Class);
}

// One line per fact: the extension string runs to thousands of characters, so the log
// gives its count and the extensions the engine checks, and the whole list only at the
// debug level.
TEST_F(NorvaleContext, DriverDescriptionCountsTheExtensionsAndNamesTheCheckedOnes) {
  // The extension string is split on whitespace into names; the expected summary line is built
  // from that list.
  const std::string all = TNorvaleContext::GetExtensionString();
  std::vector<std::string> names;
  std::istringstream words(all);
  for (std::string word; words >> word;) names.push_back(word);
  ASSERT_FALSE(names.empty());
  // Yields, for example, "GL_ARB_clear_texture: yes" when the name is in the list, otherwise the
  // same name followed by ": no".
  auto state = [&](const char* AName) {
    return std::string(AName) + (std::find(names.begin(), names.end(), AName) != names.end() ? ": yes" : ": no");
  };
  // For a driver with 312 names and all four present, this gives "Extensions: 312
  // (GL_ARB_clear_texture: yes, …)". The four names appear in this fixed order.
  const std::string counted = "Extensions: " + std::to_string(names.size()) + " (" + state("GL_ARB_clear_texture") +
                              ", " + state("GL_ARB_direct_state_access") + ", " +
                              state("GL_ARB_texture_compression") + ", " + state("GL_EXT_direct_state_access") + ")";
  const std::vector<std::string> expected = {TNorvaleContext::GetVendorName(), TNorvaleContext::GetRendererName(),
                                             TNorvaleContext::GetVersion(), counted};
  // A precondition: if debug lines were already on, the first capture would also hold the full
  // list and the comparison would fail.
  ASSERT_FALSE(rtl::Log.DebugEnabled()) << "debug lines are off by default";
  {
    rtl::TLogCapture log;
    LogDriverDescription();
    EXPECT_EQ(log.Lines(), expected);
  }
  // Debug output is switched off again right after the call, with no assertion in between, so
  // later tests always see the default.
  rtl::Log.SetDebugEnabled(true);
  rtl::TLogCapture log;
  LogDriverDescription();
  rtl::Log.SetDebugEnabled(false);
  std::vector<std::string> withList = expected;
  // The full list comes last, with the "<DEBUG> " prefix and the extension string unchanged.
  withList.push_back("<DEBUG> Extensions: " + all);
  EXPECT_EQ(log.Lines(), withList);
}

TEST_F(NorvaleContext, AChangedClipPlaneRebuildsTheProjection) {
  // Window context with no window, 32 by 16; like every context here, it is freed through TOwned
  // at the end of the scope.
  rtl::TOwned<fmx::TContext3D> context(
      fmx::TContextManager::CreateFromWindow(nullptr, 32, 16, fmx::TMultisample::None, true));
  auto* engine = dynamic_cast<TNorvaleContext*>(context.get());
  ASSERT_NE(engine, nullptr);
  // For z terms a = (f+n)/(n-f) and b = 2nf/(n-f), b/(a-1) gives n and b/(a+1) gives f. With n =
  // 0.5 and f = 4: a ≈ -1.2857 and b ≈ -1.1429, so b/(a-1) = 0.5 and b/(a+1) = 4. The callers take
  // abs so a sign-flipped convention also passes.
  const auto planes = [](const fmx::TMatrix3D& AProjection) {
    // Depth of the near and far planes mapped back from the projection's z terms.
    const float a = AProjection.m33, b = AProjection.m43;
    return std::pair<float, float>(b / (a - 1), b / (a + 1));
  };
  (void)engine->CurrentProjectionMatrix();
  engine->SetFarPlane(4);
  EXPECT_NEAR(std::abs(planes(engine->CurrentProjectionMatrix()).second), 4.0f, 1e-3f);
  engine->SetNearPlane(0.5f);
  EXPECT_NEAR(std::abs(planes(engine->CurrentProjectionMatrix()).first), 0.5f, 1e-4f);
  (void)engine->CurrentScreenMatrix();
  engine->SetNearPlane(0.1f);
  // With n = 0.1 and f = 10000, a is about -1.00002 and a+1 is about -0.00002, so single precision
  // loses digits in the far value; hence a tolerance of 100 there.
  engine->SetFarPlane(10000);
  const auto restored = planes(engine->CurrentProjectionMatrix());
  EXPECT_NEAR(std::abs(restored.first), 0.1f, 1e-4f);
  EXPECT_NEAR(std::abs(restored.second), 10000.0f, 100.0f);
}

// Checks a window context with and without a handle, and the defaults it starts with.
TEST_F(NorvaleContext, WindowContextWithAndWithoutAWindow) {
  rtl::TOwned<fmx::TContext3D> context(
      fmx::TContextManager::CreateFromWindow(nullptr, 32, 16, fmx::TMultisample::None, true));
  auto* engine = dynamic_cast<TNorvaleContext*>(context.get());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->Valid());
  // Unlike a texture context, a window context has neither a pass registry nor a default
  // framebuffer.
  EXPECT_EQ(engine->RenderPasses(), nullptr);
  EXPECT_EQ(engine->DefaultFrameBuf(), nullptr);
  // A default-built render context is enough, because with no registry no pass is ever looked at.
  const TRenderContext renderContext{};
  EXPECT_FALSE(engine->PreProcessing(&renderContext)) << "a window context runs no passes";
  EXPECT_FLOAT_EQ(engine->NearPlane(), 0.1f);
  EXPECT_FLOAT_EQ(engine->FarPlane(), 10000.0f);

  // With a window: the handle is stored, the one shared context serves it as well.
  fmx::TWindowHandle window(0x1234, 2.0f);
  rtl::TOwned<fmx::TContext3D> windowed(
      fmx::TContextManager::CreateFromWindow(&window, 32, 16, fmx::TMultisample::None, true));
  EXPECT_EQ(TCustomContextWindows::WindowHandle(), &window);
  EXPECT_FLOAT_EQ(windowed->Scale(), 2.0f);
  EXPECT_EQ(TCustomContextWindows::ContextListCount(), 1);
  // The holder stores a pointer to this stack object, so the pointer is cleared before the window
  // goes out of scope, and later tests do not see a stale handle.
  TCustomContextWindows::SetWindowHandle(nullptr);
}

// An empty string means the shader compiled without a log.
TEST_F(NorvaleContext, CompileShaderGivesTheLogOrRaises) {
  const std::string good = "#version 430\nout vec4 o;\nvoid main() { o = vec4(1.0); }\n";
  EXPECT_EQ(TCustomContextWindows::CompileShader(GL_FRAGMENT_SHADER, fmx::TContextShaderCode(good.begin(), good.end())), "");
  const std::string bad = "#version 430\nvoid main() { undeclared = 1; }\n";
  // The capture starts before the failing compile: the driver's log reaches the log, while the
  // exception carries only a fixed message.
  rtl::TLogCapture log;
  try {
    TCustomContextWindows::CompileShader(GL_VERTEX_SHADER, fmx::TContextShaderCode(bad.begin(), bad.end()));
    ADD_FAILURE() << "no exception";
  } catch (const fmx::EContext3DException& e) {
    // The message is compared in full, localized text and the class name included.
    EXPECT_EQ(e.Message(), "Vertex-Schattierer für 'TCustomContextWindows' kann nicht erstellt werden.");
  }
  EXPECT_TRUE(log.Contains("undeclared")) << log.Text();
}

// Clears a texture context and draws one quad, to check that the read-back keeps orientation.
TEST_F(NorvaleContext, ClearReadsBackTopDown) {
  TTextureContext ctx;
  // A texture context has its own default framebuffer; the pass and scene tests below rely on it.
  ASSERT_NE(ctx->DefaultFrameBuf(), nullptr);
  ASSERT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::MakeAlphaColor(0x20, 0x80, 0xF0));
  // A quad over the upper left quarter of clip space: it must come back in the upper rows
  // and the left columns, neither mirrored nor flipped.
  UseColorProgram(ctx.Get());
  // Packed with the same function used for the vertex colour, so it equals the read-back value
  // directly.
  const std::uint32_t red = fmx::AlphaColorToCardinal(fmx::claRed);
  // The quad spans clip x from -1 to 0 and y from 0 to 1. That is columns 0 to 31, and because
  // rows come back top-down and clip y = 1 is the top edge, rows 0 to 31.
  const TColorVertex quad[4] = {{-1, 0, 0, red}, {0, 0, 0, red}, {0, 1, 0, red}, {-1, 1, 0, red}};
  // Two triangles sharing the diagonal from vertex 0 to vertex 2.
  const std::uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
  // With depth testing off, only the quad's coverage decides which pixels change.
  ctx->SetContextState(fmx::TContextState::csZTestOff);
  // Four vertices, 2-byte indices, six indices.
  ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, indices, ColorDeclaration, sizeof(TColorVertex), 4, 2, 6);
  ctx->EndScene();
  auto bitmap = ctx.ReadBack();
  // The clear colour packed as alpha, red, green, blue: alpha FF, then 20, 80 and F0.
  const std::uint32_t clear = 0xFF2080F0u;
  // (31, 31) is the last covered pixel, because the quad's edges fall on column 32 and row 32.
  for (auto [x, y] : {std::pair{0, 0}, {5, 5}, {31, 31}, {20, 10}}) EXPECT_EQ(Pixel(*bitmap, x, y), red) << x << "," << y;
  // (32, 0) is just right of the edge and (0, 32) just below it; the others lie farther out.
  for (auto [x, y] : {std::pair{32, 0}, {60, 5}, {5, 40}, {0, 32}, {60, 63}})
    EXPECT_EQ(Pixel(*bitmap, x, y), clear) << x << "," << y;
}

// Draws a tinted triangle and checks the centre and the four corners.
TEST_F(NorvaleContext, TriangleCoversTheCentreAndLeavesTheCorners) {
  TTextureContext ctx;
  ASSERT_TRUE(ctx->BeginScene());
  // Clears colour to black, depth to 1.0 and stencil to 0 in one call.
  ctx->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::claBlack, 1.0f, 0);
  UseColorProgram(ctx.Get());
  // White times a tint of (1, 1, 0, 1) gives yellow, 0xFFFFFF00, which the centre check expects.
  ctx->SetShaderVariable("Tint", fmx::MakeAlphaColor(0xFF, 0xFF, 0x00));  // keeps red and green
  const std::uint32_t white = fmx::AlphaColorToCardinal(fmx::claWhite);
  // The triangle spans clip -0.5 to 0.5, roughly columns 16 to 48: it covers (32, 32) and none of
  // the corners.
  const TColorVertex triangle[3] = {{-0.5f, -0.5f, 0, white}, {0.5f, -0.5f, 0, white}, {0, 0.5f, 0, white}};
  // Null indices with a count of zero draw the three vertices in order.
  ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, triangle, nullptr, ColorDeclaration, sizeof(TColorVertex), 3, 2, 0);
  ctx->EndScene();
  auto bitmap = ctx.ReadBack();
  EXPECT_EQ(Pixel(*bitmap, 32, 32), 0xFFFFFF00u);
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}}) EXPECT_EQ(Pixel(*bitmap, x, y), 0xFF000000u) << x << "," << y;
  // The draw leaves a program current.
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram() != nullptr, true);
}

// Checks the counters for one plain draw and one instanced draw of the same data.
TEST_F(NorvaleContext, DrawCountersForPlainAndInstancedDraws) {
  TTextureContext ctx;
  ASSERT_TRUE(ctx->BeginScene());
  UseColorProgram(ctx.Get());
  // A cube's worth of data: 8 vertices, 24 indices.
  std::vector<TColorVertex> vertices(8, TColorVertex{0, 0, 0, 0xFFFFFFFFu});
  std::vector<std::uint16_t> indices(24, 0);
  struct TCase {
    int Instances;
    rtl::Int64 Calls, Drawn, Vertices, Indices;
  };
  // With 0 instances: 1 call, 1 drawn, 8 vertices, 24 indices. With 3 instances it is still one
  // call, but drawn, vertex and index totals are multiplied by three: 3, 24 and 72.
  const TCase cases[] = {{0, 1, 1, 8, 24}, {3, 1, 3, 24, 72}};
  for (const auto& c : cases) {
    TNorvaleContext::ResetDrawCallDiagnostics();
    // For zero instances the vector is empty, and SetInstances receives a count of 0.
    std::vector<fmx::TMatrix3D> matrices(static_cast<size_t>(c.Instances), fmx::TMatrix3D::Identity());
    ctx->SetInstances(c.Instances, matrices.data());
    ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, vertices.data(), indices.data(), ColorDeclaration,
                        sizeof(TColorVertex), 8, 2, 24);
    EXPECT_EQ(TNorvaleContext::DrawCalls, c.Calls) << c.Instances;
    EXPECT_EQ(TNorvaleContext::DrawInstances, c.Drawn) << c.Instances;
    EXPECT_EQ(TNorvaleContext::TotalVertexCount, c.Vertices) << c.Instances;
    EXPECT_EQ(TNorvaleContext::TotalIndexCount, c.Indices) << c.Instances;
    // The count returns to 0 after each draw, so a later draw is plain unless SetInstances is
    // called again.
    EXPECT_EQ(ctx->InstanceCount(), 0) << "the draw consumes the instances";
  }
  // No vertex memory: nothing drawn, nothing counted.
  TNorvaleContext::ResetDrawCallDiagnostics();
  // A null vertex pointer with stride 16: the call returns without drawing, and the counter stays
  // at zero.
  ctx->DirectDrawPrimitives(TNorvalePrimitivesKind::Triangles, nullptr, indices.data(), ColorDeclaration, 16, 8, 2, 24);
  EXPECT_EQ(TNorvaleContext::DrawCalls, 0);
  ctx->EndScene();
  // None of the draws above, the rejected one included, leaves a GL error pending.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Instances take their model matrix from locations 12 to 15, one matrix row of the
// framework's matrix per location, so a translation matrix moves each copy.
TEST_F(NorvaleContext, InstancedDrawPlacesEachCopyByItsMatrix) {
  // The mat4 attribute takes the per-instance matrix, so each copy is placed by its own matrix.
  const std::string vertexSource =
      "#version 430\n"
      "in vec3 a_Position;\n"
      "in mat4 a_ModelMatrix;\n"
      "void main() { gl_Position = a_ModelMatrix * vec4(a_Position, 1.0); }\n";
  const std::string pixelSource =
      "#version 430\n"
      "out vec4 o_Color;\n"
      "void main() { o_Color = vec4(0.0, 1.0, 0.0, 1.0); }\n";
  rtl::TOwned<fmx::TContextShader> vs(fmx::TContextShader::Create(
      fmx::TContextShaderKind::VertexShader, "NorvaleContextTest.InstancedVS",
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, vertexSource, {})}));
  rtl::TOwned<fmx::TContextShader> ps(fmx::TContextShader::Create(
      fmx::TContextShaderKind::PixelShader, "NorvaleContextTest.InstancedPS",
      {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, pixelSource, {})}));
  // A quad of a quarter of the target's width around the origin.
  const TColorVertex quad[4] = {{-0.25f, -0.25f, 0, 0}, {0.25f, -0.25f, 0, 0}, {0.25f, 0.25f, 0, 0}, {-0.25f, 0.25f, 0, 0}};
  const std::uint16_t indices16[6] = {0, 1, 2, 0, 2, 3};
  // The same indices at both widths, so the instanced path is checked for 2-byte and 4-byte
  // indices.
  const std::uint32_t indices32[6] = {0, 1, 2, 0, 2, 3};
  // Upper left and lower right of clip space.
  const fmx::TMatrix3D matrices[2] = {fmx::TMatrix3D::CreateTranslation({-0.5f, 0.5f, 0}),
                                      fmx::TMatrix3D::CreateTranslation({0.5f, -0.5f, 0})};
  struct TCase {
    int IndexSize;
    const void* Indices;
  };
  const std::uint32_t green = 0xFF00FF00u, black = 0xFF000000u;
  // A fresh context for each case, so the first case's image cannot make the second pass.
  for (const TCase& c : {TCase{2, indices16}, TCase{4, indices32}}) {
    TTextureContext ctx;
    ASSERT_TRUE(ctx->BeginScene());
    ctx->Clear(fmx::claBlack);
    ctx->SetContextState(fmx::TContextState::csZTestOff);
    ctx->SetShaders(vs.get(), ps.get());
    // Reset right before the draw, so DrawInstances counts only this one call.
    TNorvaleContext::ResetDrawCallDiagnostics();
    ctx->SetInstances(2, matrices);
    ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, quad, c.Indices, ColorDeclaration, sizeof(TColorVertex), 4,
                        c.IndexSize, 6);
    ctx->EndScene();
    EXPECT_EQ(TNorvaleContext::DrawInstances, 2) << c.IndexSize;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.IndexSize;
    auto bitmap = ctx.ReadBack();
    // Rows top-down: the first copy covers (16, 16), the second (48, 48).
    EXPECT_EQ(Pixel(*bitmap, 16, 16), green) << c.IndexSize;
    EXPECT_EQ(Pixel(*bitmap, 48, 48), green) << c.IndexSize;
    // The centre, the two off-diagonal quadrants and the corners lie outside both quads, so they
    // keep the clear colour.
    for (auto [x, y] : {std::pair{32, 32}, {48, 16}, {16, 48}, {0, 0}, {63, 63}})
      EXPECT_EQ(Pixel(*bitmap, x, y), black) << c.IndexSize << " at " << x << "," << y;
  }
  // As in TearDownTestSuite, the linked pair is removed while vs and ps still exist; they are
  // freed at the end of the scope.
  TNorvaleContext::RemoveProgram(vs.get(), ps.get());
}

// Indices given are drawn as elements, so an empty list draws nothing; without indices the
// vertices are drawn in order, whatever element buffer was left bound.
TEST_F(NorvaleContext, IndicesGivenAreDrawnAndNoIndicesDrawTheVertices) {
  // Checks indexed draws, empty index lists and drawing without indices, plain and instanced.
  const std::uint32_t white = fmx::AlphaColorToCardinal(fmx::claWhite);
  // The triangle spans clip ±0.8, so it covers the centre but not (0, 0).
  const TColorVertex triangle[3] = {{-0.8f, -0.8f, 0, white}, {0.8f, -0.8f, 0, white}, {0, 0.8f, 0, white}};
  const std::uint16_t indices16[3] = {0, 1, 2};
  const std::uint32_t indices32[3] = {0, 1, 2};
  // Two identity matrices, so the instanced cases draw both copies in the same place.
  const fmx::TMatrix3D instances[2] = {fmx::TMatrix3D::Identity(), fmx::TMatrix3D::Identity()};
  // Left bound by someone else: one degenerate triangle, in either index size.
  GLuint leftover = 0;
  // The buffer is unbound right after it is filled, so only the cases marked LeftoverBound see it
  // bound.
  glGenBuffers(1, &leftover);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, leftover);
  const std::uint32_t zeros[3] = {0, 0, 0};
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(zeros), zeros, GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  struct TCase {
    int Instances;
    int IndexSize;
    bool WithIndices;
    int IndexCount;
    bool LeftoverBound;
    bool Drawn;
  };
  // The no-index rows expect a drawn centre even with the leftover buffer bound. Had the draw used
  // its three zero indices, the triangle would be degenerate and the centre would stay black.
  const TCase cases[] = {
      {0, 2, true, 3, false, true},  {2, 4, true, 3, false, true},    // indices drawn as elements
      {0, 2, true, 0, false, false}, {0, 4, true, 0, false, false},   // an empty index list draws nothing
      {2, 2, true, 0, false, false}, {2, 4, true, 0, false, false},   // instanced as well
      {0, 2, false, 3, true, true},  {0, 4, false, 3, true, true},    // no indices: the vertices in order
      {2, 2, false, 3, true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "instances " << c.Instances << ", index size " << c.IndexSize
                                      << (c.WithIndices ? ", indices " : ", no indices ") << c.IndexCount
                                      << (c.LeftoverBound ? ", element buffer left bound" : ""));
    TTextureContext ctx;
    ASSERT_TRUE(ctx->BeginScene());
    ctx->Clear(fmx::claBlack);
    ctx->SetContextState(fmx::TContextState::csZTestOff);
    UseColorProgram(ctx.Get());
    // The cast gives both branches of the conditional the same pointer type.
    const void* indices = c.WithIndices ? (c.IndexSize == 2 ? static_cast<const void*>(indices16) : indices32) : nullptr;
    // Bound after UseColorProgram and just before the draw, so it is still bound when the draw
    // runs.
    if (c.LeftoverBound) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, leftover);
    if (c.Instances > 0) ctx->SetInstances(c.Instances, instances);
    ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, triangle, indices, ColorDeclaration, sizeof(TColorVertex), 3,
                        c.IndexSize, c.IndexCount);
    // Unbound after every case, so the next case and the next test start with no element buffer.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    ctx->EndScene();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    auto bitmap = ctx.ReadBack();
    // The centre is white only when something was drawn; the corner is never covered.
    EXPECT_EQ(Pixel(*bitmap, 32, 32), c.Drawn ? 0xFFFFFFFFu : 0xFF000000u);
    EXPECT_EQ(Pixel(*bitmap, 0, 0), 0xFF000000u);
  }
  glDeleteBuffers(1, &leftover);
}

// Checks that 1-byte indices are rejected, plain and instanced, with the exact message.
TEST_F(NorvaleContext, InvalidIndexSizeRaisesTheQuotedMessage) {
  TTextureContext ctx;
  ASSERT_TRUE(ctx->BeginScene());
  std::vector<TColorVertex> vertices(3, TColorVertex{0, 0, 0, 0});
  const std::uint8_t indices[3] = {0, 1, 2};
  const fmx::TMatrix3D instances[2] = {fmx::TMatrix3D::Identity(), fmx::TMatrix3D::Identity()};
  // The first pass is plain; the second sets two instances first. The number in the expected
  // message is 2 for the plain draw and 1 for the instanced one.
  for (int instanced = 0; instanced < 2; ++instanced) {
    if (instanced) ctx->SetInstances(2, instances);
    try {
      ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, vertices.data(), indices, ColorDeclaration,
                          sizeof(TColorVertex), 3, 1, 3);
      ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Exception in TNorvaleContextOpenGLES.DoDrawPrimitivesBatch(): DrawElements(") +
                                 (instanced ? "1" : "2") + "): invalid index size");
    }
  }
  ctx->EndScene();
  // Even though both draws threw, the canvas lock is released by EndScene.
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);
}

// Forces a texture failure and checks the crash report it writes.
TEST_F(NorvaleContext, FailedTextureWritesTheCrashReportAndRaises) {
  nvtest::TTempDataHome dataHome;
  fmx::TTexture texture;
  // One pixel wider than the platform's maximum, so Initialize fails.
  texture.SetSize(TNorvaleContext::PlatformClass().PlatformMaxTextureSize() + 1, 1);
  EXPECT_THROW(texture.Initialize(), fmx::EContext3DException);
  // A failed texture keeps no handle.
  EXPECT_EQ(texture.Handle(), 0u);
  std::ifstream report(dataHome.Path() + "/norvale3d.context.log", std::ios::binary);
  ASSERT_TRUE(report) << "no crash report";
  std::stringstream text;
  text << report.rdbuf();
  const std::string content = text.str();
  // rfind with position 0 tests whether the report starts with this prefix.
  EXPECT_EQ(content.rfind("Error: Textur für 'TTexture (Error = ", 0), 0u) << content.substr(0, 80);
  // Every line as the driver answers here.
  using C = TNorvaleContext;
  const auto& platform = C::PlatformClass();
  // Each fact is framed by CRLF on both sides; each line is searched anywhere in the report, so
  // the order of lines is not checked.
  const std::string lines[] = {
      "\r\nVendor-Name: " + C::GetVendorName() + "\r\n",
      "\r\nRenderer-Name: " + C::GetRendererName() + "\r\n",
      "\r\nVersion: " + C::GetVersion() + "\r\n",
      "\r\nExtensions: " + C::GetExtensionString() + "\r\n",
      "\r\nMaxTextureSize: " + std::to_string(platform.PlatformMaxTextureSize()) + "\r\n",
      "\r\nMaxTexture3DSize: " + std::to_string(C::MaxTexture3DSize()) + "\r\n",
      "\r\nTextureUnitCount: " + std::to_string(platform.PlatformTextureUnitCount()) + "\r\n",
      "\r\nMaxTextureImageUnits: " + std::to_string(C::MaxTextureImageUnits()) + "\r\n",
      "\r\nMaxVertexShaderUniformBlocks: " + std::to_string(C::MaxVertexShaderUniformBlocks()) + "\r\n",
      "\r\nMaxFragmentShaderUniformBlocks: " + std::to_string(C::MaxFragmentShaderUniformBlocks()) + "\r\n",
      "\r\nMaxUniformBlockSize: " + std::to_string(C::MaxUniformBlockSize()) + "\r\n",
      "\r\nMaxDrawBuffers: " + std::to_string(C::MaxDrawBuffers()) + "\r\n"};
  for (const std::string& line : lines) EXPECT_NE(content.find(line), std::string::npos) << line.substr(0, 80);
  // The failed upload leaves no GL error behind for later calls.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "the failure leaves no error pending";
}

// On a fresh account the data folder does not exist yet: the report creates it, parents
// included.
TEST_F(NorvaleContext, CrashReportCreatesAMissingDataFolder) {
  nvtest::TTempDataHome dataHome;
  // Two levels below the temporary home; neither level exists yet.
  const std::string folder = dataHome.Path() + "/fresh/share";
  ASSERT_FALSE(std::filesystem::exists(dataHome.Path() + "/fresh"));
  // The report's folder follows this variable; the final 1 makes setenv overwrite any earlier
  // value.
  setenv("XDG_DATA_HOME", folder.c_str(), 1);
  fmx::TTexture texture;
  texture.SetSize(TNorvaleContext::PlatformClass().PlatformMaxTextureSize() + 1, 1);
  EXPECT_THROW(texture.Initialize(), fmx::EContext3DException);
  std::ifstream report(folder + "/norvale3d.context.log", std::ios::binary);
  ASSERT_TRUE(report) << "no crash report in " << folder;
  std::stringstream text;
  text << report.rdbuf();
  EXPECT_EQ(text.str().rfind("Error: Textur für 'TTexture (Error = ", 0), 0u) << text.str().substr(0, 80);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Checks nested scene brackets, and that an invalid context begins no scene.
TEST_F(NorvaleContext, NestedSceneBracketsAndAnInvalidContext) {
  TTextureContext ctx;
  // The begin hook saves the viewport and the end hook restores it: a second begin-hook
  // call would save the scene's viewport instead of this one.
  const TNorvaleContextSize before{1, 2, 10, 12};
  ctx->SetContextSize(before);
  ASSERT_TRUE(ctx->BeginSceneRendering());
  // After the first begin, the stack holds one framebuffer.
  EXPECT_EQ(ctx->FBOStackDepth(), 1) << "the scene bound the default buffer itself";
  TNorvaleContextSize viewport{};
  ctx->GetContextSize(viewport);
  EXPECT_EQ(viewport, (TNorvaleContextSize{0, 0, Size, Size}));
  ASSERT_TRUE(ctx->BeginSceneRendering());
  // The inner begin only counts and takes the lock again: the counter reaches 2, while the stack
  // and viewport stay as they are.
  EXPECT_EQ(ctx->BeginSceneCount(), 2);
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 2) << "each bracket holds the lock";
  EXPECT_EQ(ctx->FBOStackDepth(), 1) << "the inner bracket ran no hook";
  ctx->EndSceneRendering();
  EXPECT_EQ(ctx->FBOStackDepth(), 1);
  ctx->GetContextSize(viewport);
  EXPECT_EQ(viewport, (TNorvaleContextSize{0, 0, Size, Size})) << "the inner end ran no hook";
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 1);
  // Only the outer end unbinds the buffer, restores the saved viewport and releases the last lock.
  ctx->EndSceneRendering();
  EXPECT_EQ(ctx->FBOStackDepth(), 0) << "the outer end unbound it";
  ctx->GetContextSize(viewport);
  EXPECT_EQ(viewport, before);
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);

  // A context that is not valid: no scene, and the lock is free again.
  class TInvalidContext : public TContextOpenGLWindows {
   public:
    bool Valid() const override { return false; }
  };
  TInvalidContext invalid;
  // The begin fails before counting, and it leaves the lock free.
  EXPECT_FALSE(invalid.BeginSceneRendering());
  EXPECT_EQ(invalid.BeginSceneCount(), 0);
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);
  // TryLock succeeding shows the lock is free; Unlock lets later tests start unlocked.
  EXPECT_TRUE(fmx::TCanvasLock::TryLock());
  fmx::TCanvasLock::Unlock();
}

TEST_F(NorvaleContext, ClipPlaneIndicesClamp) {
  TTextureContext ctx;
  // A plane with normal (0, 1, 0) and distance term 2, compared field by field below.
  const TPlaneF plane = TPlaneF::Create(0, 1, 0, 2);
  struct TCase {
    int Given, Used;
  };
  // The cases show the range: below zero goes to 0, above 7 goes to 7, and 4 stays 4.
  for (const TCase& c : {TCase{-3, 0}, TCase{12, 7}, TCase{4, 4}}) {
    ctx->ActivateClipPlane(c.Given, plane);
    EXPECT_TRUE(ctx->IsClippingPlaneActive(c.Used)) << c.Given;
    // An out-of-range index gives the same plane object as its clamped index.
    EXPECT_EQ(ctx->GetClippingPlane(c.Given), ctx->GetClippingPlane(c.Used));
    EXPECT_EQ(ctx->GetClippingPlane(c.Used)->Plane, plane);
    ctx->DeactivateClipPlane(c.Given);
    EXPECT_FALSE(ctx->IsClippingPlaneActive(c.Used));
    // Deactivation also resets the stored plane to its default.
    EXPECT_EQ(ctx->GetClippingPlane(c.Used)->Plane, TPlaneF{});
  }
}

TEST_F(NorvaleContext, FrameBufferStackAndCurrentTexture) {
  TTextureContext ctx;
  // Popping an empty stack gives null rather than failing.
  EXPECT_EQ(ctx->PopFBO(), nullptr);
  // Before anything is bound, the current and the default texture are both the target texture.
  EXPECT_EQ(ctx->GetCurrentTexture(), &ctx.Texture());
  EXPECT_EQ(ctx->GetDefaultTexture(), &ctx.Texture());
  ctx->BindDefaultBuffer();
  // Binding the default buffer makes it the current one; unbinding leaves none.
  EXPECT_EQ(ctx->GetCurrentlyBoundBuffer(), ctx->DefaultFrameBuf());
  EXPECT_EQ(ctx->GetCurrentTexture(), &ctx.Texture());
  ctx->UnbindDefaultBuffer();
  EXPECT_EQ(ctx->GetCurrentlyBoundBuffer(), nullptr);
}

TEST_F(NorvaleContext, BlendingPerDrawBuffer) {
  TTextureContext ctx;
  const TBlendSetting add = TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne);
  // Index 1 reaches GL at once: blending becomes enabled for draw buffer 1.
  ctx->SetBlendingByIndex(1, add);
  EXPECT_EQ(ctx->GetBlendingByIndex(1), add);
  GLboolean enabled = GL_FALSE;
  glGetBooleani_v(GL_BLEND, 1, &enabled);
  EXPECT_EQ(enabled, GL_TRUE);
  // At or above the driver's draw-buffer count: stored as disabled, no GL call (no error).
  ctx->SetBlendingByIndex(static_cast<rtl::Cardinal>(TNorvaleContext::MaxDrawBufferCount), add);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // An index that was never set, such as 40, also reads back as disabled.
  EXPECT_EQ(ctx->GetBlendingByIndex(40), TBlendSetting::Create(false));
  EXPECT_EQ(ctx->GetBlendingByIndex(static_cast<rtl::Cardinal>(TNorvaleContext::MaxDrawBufferCount)),
            TBlendSetting::Create(false));
  // Turns blending off for every buffer, buffer 1 included.
  ctx->DisableBlendingBuffers();
  glGetBooleani_v(GL_BLEND, 1, &enabled);
  EXPECT_EQ(enabled, GL_FALSE);
  // Buffer 0 keeps the default setting after the per-index changes and the disable-all call.
  EXPECT_EQ(ctx->Blendings()[0], TBlendSetting::CreateForFMX()) << "the default blending goes to buffer 0";
}

// Checks that a set of states is applied as a whole, with conflicts resolved.
TEST_F(NorvaleContext, ContextStatesApplyAsOneSet) {
  TTextureContext ctx;
  ctx->SetContextStates({fmx::TContextState::csZTestOn, fmx::TContextState::csZTestOff, fmx::TContextState::csBackFace,
                         fmx::TContextState::csAlphaBlendOn});
  // The counter is back at 0 once the set call returns.
  EXPECT_EQ(ctx->MultipleSetContextState(), 0);
  // With both depth states in the set, depth testing ends up off.
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST)) << "Off wins over On";
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  // BackFace turns culling on with the cull mode set to GL_FRONT.
  EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
  GLint cull = 0;
  glGetIntegerv(GL_CULL_FACE_MODE, &cull);
  EXPECT_EQ(cull, GL_FRONT);
  // AllFace turns culling off, and AlphaBlendOff turns blending off; CurrentState then reports
  // AllFace.
  ctx->SetContextStates({fmx::TContextState::csAllFace, fmx::TContextState::csAlphaBlendOff});
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(ctx->CurrentState(fmx::TContextState::csAllFace));
}

TEST_F(NorvaleContext, CopyToBitsNeedsTheFrameBufferSize) {
  // A target 16 pixels wide and 8 high; the pitch below is 64 bytes, one full row.
  TTextureContext ctx(16, 8);
  std::vector<std::uint32_t> bits(16 * 8, 0x12345678u);
  rtl::TLogCapture log;
  // The 8-wide rectangle differs from the 16-wide framebuffer, so the call logs the sizes and
  // writes nothing.
  ctx->CopyToBits(bits.data(), 16 * 4, fmx::TRect::Create(0, 0, 8, 8));
  EXPECT_TRUE(log.Contains("TNorvaleContextOpenGLES.DoCopyToBits: context default framebuffer size is not equal to "
                           "destination render size: width=16<>8, height=8<>8"))
      << log.Text();
  // The fill value is still there, so not even the first pixel was written.
  EXPECT_EQ(bits[0], 0x12345678u) << "nothing written";
}

// Read-back flips the rows and gives BGRA in memory for every pitch: a tight one and a wider
// one (read straight into the bits), an odd one (through the read-back buffer); an odd width
// and height take the per-pixel tail and the middle row.
TEST_F(NorvaleContext, CopyToBitsGivesEveryPixelTopDownAtAnyPitch) {
  // An odd width and height take the per-pixel tail and the middle row.
  constexpr int W = 7, H = 5;
  TTextureContext ctx(W, H);
  // Red is 10x + 1, green 40y + 2 and blue 200 − x − y, all within a byte and different for each
  // pixel; (3, 2) gives 0xFF1F52C3.
  auto expected = [](int AX, int AYFromTop) {
    return 0xFF000000u | static_cast<std::uint32_t>(10 * AX + 1) << 16 | static_cast<std::uint32_t>(40 * AYFromTop + 2) << 8 |
           static_cast<std::uint32_t>(200 - AX - AYFromTop);
  };
  ASSERT_TRUE(ctx->BeginScene());
  // A 1×1 scissor box per pixel makes each glClear paint exactly one pixel.
  glEnable(GL_SCISSOR_TEST);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      // For GL row 0, the top-down row is H − 1 = 4.
      const std::uint32_t c = expected(x, H - 1 - y);  // GL rows count from the bottom
      glScissor(x, y, 1, 1);
      // Dividing by 255 lets an 8-bit target store the same byte again.
      glClearColor(static_cast<float>(c >> 16 & 0xFF) / 255, static_cast<float>(c >> 8 & 0xFF) / 255,
                   static_cast<float>(c & 0xFF) / 255, 1);
      glClear(GL_COLOR_BUFFER_BIT);
    }
  // Scissoring is switched off before EndScene, so it does not clip later drawing.
  glDisable(GL_SCISSOR_TEST);
  ctx->EndScene();
  // The pitches are 28 bytes (tight), 40 (12 spare bytes) and 30 (not a multiple of 4).
  for (const int pitch : {W * 4, W * 4 + 12, W * 4 + 2}) {
    // 0xAB marks every byte, so any write into a row's spare bytes shows up.
    std::vector<rtl::Byte> bits(static_cast<std::size_t>(pitch) * H, 0xAB);
    ctx->CopyToBits(bits.data(), pitch, fmx::TRect::Create(0, 0, W, H));
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        std::uint32_t pixel = 0;
        // memcpy because with a pitch of 30 the rows are not 4-byte aligned. On a little-endian
        // host, BGRA bytes read as 0xAARRGGBB, the layout of expected.
        std::memcpy(&pixel, bits.data() + static_cast<std::size_t>(y) * pitch + x * 4, 4);
        EXPECT_EQ(pixel, expected(x, y)) << "pitch " << pitch << " at " << x << "," << y;
      }
      // The bytes after each row's 28 pixel bytes must keep their marker.
      for (int b = W * 4; b < pitch; ++b)
        EXPECT_EQ(bits[static_cast<std::size_t>(y) * pitch + b], 0xAB) << "pitch " << pitch << " row " << y;
    }
  }
}

// Per-buffer blending reaches GL after every kind of call that changes all buffers at once,
// and after bindings forgotten around GL calls of other code.
TEST_F(NorvaleContext, BlendingByIndexReachesGLAfterEveryOtherBlendCall) {
  TTextureContext ctx;
  // Buffer 1 is used, so at least two draw buffers are needed.
  ASSERT_GE(TNorvaleContext::MaxDrawBufferCount, 2);
  const TBlendSetting add =
      TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne, TBlendFactor::bfOne);
  // Reads buffer 1 directly from GL: enabled, with RGB factors ONE and ONE.
  auto expectAdd = [](const char* AStep) {
    GLint source = 0, dest = 0;
    glGetIntegeri_v(GL_BLEND_SRC_RGB, 1, &source);
    glGetIntegeri_v(GL_BLEND_DST_RGB, 1, &dest);
    EXPECT_TRUE(glIsEnabledi(GL_BLEND, 1)) << AStep;
    EXPECT_EQ(source, GL_ONE) << AStep;
    EXPECT_EQ(dest, GL_ONE) << AStep;
  };
  ctx->SetBlendingByIndex(1, add);
  expectAdd("first");
  ctx->SetBlendingByIndex(1, TBlendSetting::Create(false));
  EXPECT_FALSE(glIsEnabledi(GL_BLEND, 1));
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after off");
  // The global blend-off state also turns off buffer 1, yet the following per-index call must
  // still reach GL.
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);
  EXPECT_FALSE(glIsEnabledi(GL_BLEND, 1));
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after the blend state off");
  ctx->EnableBlendingBuffers();
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after all buffers enabled");
  ctx->DisableBlendingBuffers();
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after all buffers disabled");
  ctx->SetGlobalBlending(TBlendSetting::Create(true));
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after the global blending");
  // Changes buffer 1 behind the context's back; after ForgetGLBindings, the next call must reapply
  // the setting rather than assume it is current.
  glDisablei(GL_BLEND, 1);
  glBlendFunci(1, GL_ZERO, GL_ZERO);
  TNorvaleContextOpenGLES::ForgetGLBindings();
  ctx->SetBlendingByIndex(1, add);
  expectAdd("after other code's GL calls");
  // Blending is left off for all buffers.
  ctx->DisableBlendingBuffers();
}

TEST_F(NorvaleContext, TextureUnitsAndNames) {
  const auto& platform = TNorvaleContext::PlatformClass();
  // Indices 0 to 31 map to GL_TEXTURE0 plus the index; 32 and -1 fall back to GL_TEXTURE0.
  for (auto [index, unit] : {std::pair{0, GL_TEXTURE0}, {32, GL_TEXTURE0}, {-1, GL_TEXTURE0}, {31, GL_TEXTURE31}, {5, GL_TEXTURE5}})
    EXPECT_EQ(platform.GetTextureByTextureIndex(index), unit) << index;
  // The "texture" prefix matches in any case and the number after it is the unit; a bare "texture"
  // or any other prefix gives 0.
  for (auto [name, unit] : {std::pair{"texture3", 3}, {"TEXTURE3", 3}, {"texture", 0}, {"mytexture4", 0}, {"Texture12", 12}})
    EXPECT_EQ(TNorvaleContext::TextureUnitFromName(name), unit) << name;
}

TEST_F(NorvaleContext, PixelStateSetsTheUnpackRowLength) {
  const auto& platform = TNorvaleContext::PlatformClass();
  struct TCase {
    int Pitch, Alignment, RowLength;
  };
  // A pitch of 56 is 10 pixels of 4 bytes plus 16, so the row length is 56 / 4 = 14 with alignment
  // 4. A tight pitch of 40 gives row length 0 and alignment 1.
  for (const TCase& c : {TCase{4 * 10 + 16, 4, 14}, TCase{4 * 10, 1, 0}}) {
    platform.PlatformSetPixelState(10, 4, 0, 4, c.Pitch);
    GLint alignment = 0, rowLength = -1;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    // The state is read before it is unset, because unsetting restores the previous values.
    platform.PlatformUnsetPixelState();
    EXPECT_EQ(alignment, c.Alignment) << c.Pitch;
    EXPECT_EQ(rowLength, c.RowLength) << c.Pitch;
  }
  GLint rowLength = -1;
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
  // After both cases the row length is back at its default of 0.
  EXPECT_EQ(rowLength, 0) << "the pop restored the state";
}

TEST_F(NorvaleContext, LightsStayParallel) {
  TTextureContext ctx;
  fmx::TLightDescription light;
  light.Enabled = true;
  light.LightType = fmx::TLightType::Spot;
  light.SpotCutOff = 30;
  // AddLight returns the new index, and both lists grow together.
  EXPECT_EQ(ctx->AddLight(light), 0);
  EXPECT_EQ(ctx->AddLight(TNorvaleShaderLight::Create(light)), 1);
  EXPECT_EQ(ctx->Lights().size(), 2u);
  EXPECT_EQ(ctx->ShaderLights()[0].LightType, 2);
  ctx->RemoveLight(0);
  EXPECT_EQ(ctx->Lights().size(), 1u);
  EXPECT_EQ(ctx->ShaderLights().size(), 1u);
  // An index past the end throws, and the lists keep their length.
  EXPECT_THROW(ctx->RemoveLight(5), rtl::EArgumentOutOfRangeException);
  ctx->ClearLights();
  EXPECT_TRUE(ctx->ShaderLights().empty());
}

TEST_F(NorvaleContext, ProgramCacheAndRemoval) {
  TTextureContext ctx;
  UseColorProgram(ctx.Get());
  TShaderProgram* program = TNorvaleContext::GetCurrentProgram();
  ASSERT_NE(program, nullptr);
  // GetProgram returns the cached program for the same pair.
  EXPECT_EQ(ctx->GetProgram(FVS.get(), FPS.get()), program);
  const rtl::Integer count = TNorvaleContext::ProgramCount();
  UseColorProgram(ctx.Get());
  // Using the same pair again links nothing new, so the count is unchanged.
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count) << "the pair is linked once";
  // Removing the current program leaves no dangling current program.
  ctx->RemoveProgram(FVS.get(), FPS.get());
  EXPECT_EQ(TNorvaleContext::GetCurrentProgram(), nullptr);
  // Removal also takes the program out of the cache, one fewer than before.
  EXPECT_EQ(TNorvaleContext::ProgramCount(), count - 1);
  // An empty integer array sets nothing.
  ctx->SetShaderVariableInt("Tint", {});
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

namespace {

// A pass controller: draws in its rendering size, counts iterations, hands out a material.
class TPassController : public rtl::TObject, public IRenderPassController {
 public:
  // Iteration count the pass reads; the registry test shows 0 still runs once.
  Integer Iterations = 0;
  fmx::TMaterial* Material = nullptr;
  // When false, the controller rejects point primitives, so point draws in its pass are skipped.
  bool Points = true;
  std::vector<std::array<GLint, 4>> ViewportsSeen;

  bool GetEnabled() const override { return true; }
  void SetEnabled(bool) override {}
  void IncFrameCount() override {}
  bool RenderingSkipped() const override { return false; }
  void ResetSkippedRendering() override {}
  void BeginRenderPassRendering(fmx::TContext3D*, fmx::TAlphaColor, Single, Cardinal) override {}
  void EndRenderPassRendering(fmx::TContext3D*) override {}
  // Fixed at 16 by 8; the begin callback checks that the viewport matches.
  fmx::TPoint ComputeRenderingSize(fmx::TContext3D*, Integer, Integer) override { return {16, 8}; }
  rtl::TObject* GetShader() const override { return Material; }
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind AKind) const override {
    return Points || AKind != fmx::TPrimitivesKind::Points;
  }
  Integer GetIterations() const override { return Iterations; }
  TRenderPassRenderingProc GetRenderProc() const override { return TRenderPassRenderingProc::DefaultRendering; }
  TRenderPassMethod GetMethod() const override { return TRenderPassMethod::RenderListToFBO; }
  void RenderToContext(fmx::TContext3D*, fmx::TTexture*, const fmx::TRect&, const fmx::TPoint&) override {}
  fmx::TTexture* GetOutputTexture() override { return nullptr; }
};

// Counts Apply and Reset calls, so a test can check that the material wraps exactly one draw.
class TCountingMaterial : public fmx::TMaterial {
 public:
  int Applied = 0;
  int Reset = 0;

 protected:
  void DoApply(fmx::TContext3D*) override { ++Applied; }
  void DoReset(fmx::TContext3D*) override { ++Reset; }
};

}  // namespace

TEST_F(NorvaleContext, RegisteredPassesRunTheirIterationsAndRestoreTheViewport) {
  TTextureContext ctx;
  ASSERT_NE(ctx->RenderPasses(), nullptr);
  TPassController controller;
  // Created raw, because the registry takes ownership when it is added.
  auto* pass = rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(ctx.Get()), static_cast<rtl::TObject*>(&controller));
  pass->SetId("test");
  pass->SetType(TRenderPassType::Pre);
  int runs = 0;
  // Runs once per iteration; it checks that the pass is current and the viewport is 16 by 8.
  pass->SetOnBeginRendering([&](fmx::TContext3D*, Integer, TRenderPass* APass) {
    ++runs;
    EXPECT_EQ(ctx->GetCurrentRenderPass(), APass);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 16);
    EXPECT_EQ(viewport[3], 8);
  });
  ctx->RenderPasses()->Add("test", pass);  // the registry frees it
  int listRuns = 0;
  // A render context whose list procedure counts its runs; it must run once per pass iteration.
  const TRenderContext renderContext =
      TRenderContext::Create(ctx.Get(), nullptr, [&](PRenderContext) { ++listRuns; }, nullptr);
  // 0 iterations give one run; 3 give three.
  for (auto [iterations, expected] : {std::pair{0, 1}, {3, 3}}) {
    controller.Iterations = iterations;
    runs = listRuns = 0;
    // Set to full size before each round, so the restore check compares against 64 by 64.
    ctx->SetContextSize(0, 0, 64, 64);
    EXPECT_TRUE(ctx->PreProcessing(&renderContext));
    EXPECT_EQ(runs, expected) << iterations;
    EXPECT_EQ(listRuns, expected) << iterations;
    TNorvaleContextSize viewport{};
    ctx->GetContextSize(viewport);
    EXPECT_EQ(viewport, (TNorvaleContextSize{0, 0, 64, 64})) << iterations;
    EXPECT_EQ(ctx->CurrentPass(), nullptr);
  }
  // Only a Pre pass is registered, so post-processing reports that it did nothing.
  EXPECT_FALSE(ctx->PostProcessing(nullptr));
}

TEST_F(NorvaleContext, CurrentPassMaterialWrapsTheDraw) {
  TTextureContext ctx;
  TPassController controller;
  TCountingMaterial material;
  controller.Material = &material;
  controller.Points = false;
  // Owned by the test here, since it is never added to a registry.
  rtl::TOwned<TRenderPass> pass(
      rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(ctx.Get()), static_cast<rtl::TObject*>(&controller)));
  ctx->BeginRenderPass(pass.get());
  ASSERT_TRUE(ctx->BeginScene());
  const TColorVertex triangle[3] = {{-1, -1, 0, 0}, {1, -1, 0, 0}, {0, 1, 0, 0}};
  // One draw: Apply and Reset run once each, and one call is counted.
  ctx->DrawPrimitives(fmx::TPrimitivesKind::Triangles, triangle, nullptr, ColorDeclaration, sizeof(TColorVertex), 3, 2, 0);
  EXPECT_EQ(material.Applied, 1);
  EXPECT_EQ(material.Reset, 1);
  EXPECT_EQ(TNorvaleContext::DrawCalls, 1);
  // A kind the pass does not support draws nothing.
  ctx->DrawPrimitives(fmx::TPrimitivesKind::Points, triangle, nullptr, ColorDeclaration, sizeof(TColorVertex), 3, 2, 0);
  EXPECT_EQ(TNorvaleContext::DrawCalls, 1);
  EXPECT_EQ(material.Applied, 1);
  ctx->EndScene();
  ctx->EndRenderPass();
  // Ending the pass clears the current pass.
  EXPECT_EQ(ctx->CurrentPass(), nullptr);
}

TEST_F(NorvaleContext, TextureUploadKeepsRowsAndPitch) {
  fmx::TBitmap bitmap(5, 3);
  fmx::TBitmapData data;
  ASSERT_TRUE(bitmap.Map(fmx::TMapAccess::Write, data));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) data.SetPixel(x, y, fmx::TAlphaColor(0xFF000000u | std::uint32_t(x * 16 + y)));
  bitmap.Unmap(data);
  fmx::TTexture texture;
  texture.Assign(&bitmap);  // 5 pixels of 4 bytes: the pitch needs no row padding
  ASSERT_NE(texture.Handle(), 0u);
  std::vector<std::uint32_t> pixels(15, 0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture.Handle()));
  // BGRA unsigned bytes come back in the same 32-bit layout as the bitmap's pixels, so the vectors
  // compare directly.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(pixels, bitmap.Pixels());

  // Rows 32 bytes apart (3 pixels of padding): only the 5 pixels of each row arrive.
  std::vector<std::uint32_t> padded(8 * 3, 0xDEADBEEFu);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) padded[y * 8 + x] = 0xFF000000u | std::uint32_t(x + 100 * y);
  // The pitch is 32 bytes, so only the first 20 bytes of each row should be uploaded.
  texture.UpdateTexture(padded.data(), 32);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture.Handle()));
  glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // Element 5 is row 1, x 0: 100 × 1 + 0 = 100. Element 14 is row 2, x 4: 204. Had padding been
  // read, element 5 would hold the fill value.
  EXPECT_EQ(pixels[5], 0xFF000000u | 100u);
  EXPECT_EQ(pixels[14], 0xFF000000u | 204u);
  texture.Finalize();
  // Finalize releases the handle and sets it back to 0.
  EXPECT_EQ(texture.Handle(), 0u);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(NorvaleContext, FrameworkCubeDrawsThroughTheBackend) {
  TTextureContext ctx;
  ASSERT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::claBlack);
  UseColorProgram(ctx.Get());
  // With culling off, every face is drawn whatever its winding.
  ctx->SetContextState(fmx::TContextState::csAllFace);
  // The shader takes positions as clip coordinates: a cube of size 1 covers the middle half.
  ctx->FillCube({0, 0, 0}, {1, 1, 1}, 1, fmx::claLime);
  ctx->EndScene();
  auto bitmap = ctx.ReadBack();
  EXPECT_EQ(Pixel(*bitmap, 32, 32), 0xFF00FF00u);
  EXPECT_EQ(Pixel(*bitmap, 8, 8), 0xFF000000u);
  EXPECT_EQ(Pixel(*bitmap, 56, 32), 0xFF000000u);

  // The outline leaves the middle clear and draws the edge at x = 0.5 (column 48).
  ASSERT_TRUE(ctx->BeginScene());
  ctx->Clear(fmx::claBlack);
  UseColorProgram(ctx.Get());
  ctx->DrawCube({0, 0, 0}, {1, 1, 1}, 1, fmx::claLime);
  ctx->EndScene();
  bitmap = ctx.ReadBack();
  EXPECT_EQ(Pixel(*bitmap, 32, 32), 0xFF000000u);
  // Either column is accepted, because the line at clip 0.5 may be rasterized to either side of
  // the boundary.
  EXPECT_TRUE(Pixel(*bitmap, 47, 32) == 0xFF00FF00u || Pixel(*bitmap, 48, 32) == 0xFF00FF00u);
}
