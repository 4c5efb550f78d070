// The deferred composite: its uniform block, its lights and its image against a CPU
// reference; the whole chain of forward rendering, composite and FXAA.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

// Each test is skipped when no GL context is available.
class Composite : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// Compiles one shader stage. A failed compile is recorded as a non-fatal failure, but the handle
// is still returned so that the link check that follows also reports.
GLuint Compile(GLenum AKind, const char* AText) {
  const GLuint shader = glCreateShader(AKind);
  glShaderSource(shader, 1, &AText, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  EXPECT_EQ(ok, GL_TRUE);
  return shader;
}

using TColor = std::array<double, 3>;

// Mixes a colour toward its luminance: AS 0 gives the grey of the luminance, AS 1 leaves the
// colour unchanged and values above 1 push it further out. For example, (1, 0, 0) with AS 0.5 has
// l = 0.2125, so red becomes 0.2125 + 0.7875 * 0.5 = 0.606 and green and blue become 0.106.
TColor Saturate(const TColor& AColour, double AS) {
  const double l = AColour[0] * 0.2125 + AColour[1] * 0.7154 + AColour[2] * 0.0721;
  return {l + (AColour[0] - l) * AS, l + (AColour[1] - l) * AS, l + (AColour[2] - l) * AS};
}

// Turns an 8-bit channel into the 0..1 value a texture returns, so 255 gives 1 and 128 gives about
// 0.502.
double Q(int AByte) { return AByte / 255.0; }

}  // namespace

// Links the composite's own shader texts and checks that GL lays out CompositeShaderData exactly
// as the C++ record TCompositeShaderData: the same 1200-byte total and the listed member offsets.
// A field added or resized on only one side fails here.
TEST_F(Composite, TheUniformBlockIs1200BytesWithTheRecordsOffsets) {
  const GLuint vs = Compile(GL_VERTEX_SHADER, TDeferredCompositeMaterial::VertexShaderText());
  const GLuint fs = Compile(GL_FRAGMENT_SHADER, TDeferredCompositeMaterial::FragmentShaderText());
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  ASSERT_EQ(linked, GL_TRUE);
  const GLuint block = glGetUniformBlockIndex(program, "CompositeShaderData");
  ASSERT_NE(block, GL_INVALID_INDEX);
  GLint size = 0;
  glGetActiveUniformBlockiv(program, block, GL_UNIFORM_BLOCK_DATA_SIZE, &size);
  EXPECT_EQ(size, 1200);
  EXPECT_EQ(sizeof(TCompositeShaderData), 1200u);
  struct TMember {
    const char* Name;
    GLint Offset;
  };
  // The offsets are in bytes from the start of the block, as GL reports them through
  // GL_UNIFORM_OFFSET.
  const TMember members[] = {{"_GlobalIllum", 12}, {"_Saturation", 16}, {"_EmissiveBlur", 28},
                             {"_ShadowLimit", 36}, {"_Reflection", 40}};
  for (const TMember& m : members) {
    GLuint index = GL_INVALID_INDEX;
    glGetUniformIndices(program, 1, &m.Name, &index);
    ASSERT_NE(index, GL_INVALID_INDEX) << m.Name;
    GLint offset = -1;
    glGetActiveUniformsiv(program, 1, &index, GL_UNIFORM_OFFSET, &offset);
    EXPECT_EQ(offset, m.Offset) << m.Name;
  }
  glDeleteProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
}

// Ten lights are added with intensity equal to their index, and the third one is disabled. Apply
// must copy only the enabled lights, in order, into at most eight slots.
TEST_F(Composite, TheFirstEightEnabledLightsReachTheBlock) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  auto* pass = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(viewport.Main()->DeferredCompositeCtrl());
  ASSERT_NE(pass, nullptr);
  TNorvaleContext* context = viewport.MainContext();
  for (int i = 0; i < 10; ++i) {
    TNorvaleShaderLight light{};
    light.Enabled = i == 2 ? 0 : 1;  // one disabled among ten
    light.Intensity = static_cast<Single>(i);
    context->AddLight(light);
  }
  pass->Material()->Apply(context);
  const TCompositeShaderData& data = pass->Material()->ShaderData();
  EXPECT_EQ(data.NumberOfLights, 8);
  // Worked through: lights 0 and 1 fill slots 0 and 1, light 2 is skipped, lights 3 to 8 fill
  // slots 2 to 7, and light 9 finds no slot left.
  const Single expected[8] = {0, 1, 3, 4, 5, 6, 7, 8};  // the disabled third is skipped, the tenth dropped
  for (int i = 0; i < 8; ++i) EXPECT_EQ(data.Lights[i].Intensity, expected[i]) << i;
  EXPECT_EQ(data.ShadowLimit, 0.1f);
  EXPECT_EQ(data.Reflection, 1.0f);
  // Reset undoes Apply on the context, so no material state outlives the test.
  pass->Material()->Reset(context);
}

// Each case fills four 16x16 textures with one flat colour, runs the composite into the main
// renderer's composite texture and compares three pixels with the CPU reference below.
TEST_F(Composite, TheImageMatchesACPUReferenceOverSyntheticChannels) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  TCompositeRenderer* renderer = viewport.Main();
  auto* pass = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(renderer->DeferredCompositeCtrl());
  ASSERT_NE(pass, nullptr);
  TNorvaleContext* context = viewport.MainContext();
  struct TCase {
    const char* Name;
    std::array<int, 3> Opaque;
    std::array<int, 4> Accum;
    int Alpha;
    std::array<int, 3> Emissive;
    fmx::TPoint3D Saturation;
    Integer EmissiveBlur;
  };
  // Per case: opaque RGB, accumulated translucent RGB with its weight in the fourth byte,
  // translucent alpha, emissive RGB, the saturations for the opaque, translucent and blended
  // colour, and the emissive blur.
  const TCase cases[] = {
      {"translucent over opaque", {204, 102, 51}, {77, 26, 13, 128}, 153, {0, 0, 0}, {0, 0, 0}, 0},
      {"weight 0 keeps the opaque colour", {204, 102, 51}, {77, 26, 13, 0}, 179, {0, 0, 0}, {0, 0, 0}, 0},
      {"opaque saturation", {204, 102, 51}, {0, 0, 0, 0}, 0, {0, 0, 0}, {0.5f, 0, 0}, 0},
      {"all saturations", {204, 102, 51}, {60, 90, 20, 160}, 100, {0, 0, 0}, {0.3f, 0.6f, 0.8f}, 0},
      {"emissive blur 0 adds nothing", {100, 50, 25}, {0, 0, 0, 0}, 0, {40, 80, 120}, {0, 0, 0}, 0},
      {"emissive blur 3 adds the emissive texture", {100, 50, 25}, {0, 0, 0, 0}, 0, {40, 80, 120}, {0, 0, 0}, 3},
  };
  const int n = 16 * 16;
  for (const TCase& c : cases) {
    rtl::TOwned<fmx::TTexture> albedo(MakeTexture(16, 16, std::vector<std::uint32_t>(n, BGRA(c.Opaque[0], c.Opaque[1], c.Opaque[2]))));
    rtl::TOwned<fmx::TTexture> accum(
        MakeTexture(16, 16, std::vector<std::uint32_t>(n, BGRA(c.Accum[0], c.Accum[1], c.Accum[2], c.Accum[3]))));
    // Only the first channel of the alpha texture carries the translucent coverage.
    rtl::TOwned<fmx::TTexture> alpha(MakeTexture(16, 16, std::vector<std::uint32_t>(n, BGRA(c.Alpha, 0, 0))));
    rtl::TOwned<fmx::TTexture> emissive(
        MakeTexture(16, 16, std::vector<std::uint32_t>(n, BGRA(c.Emissive[0], c.Emissive[1], c.Emissive[2]))));
    pass->SetAlbedo(albedo.get());
    pass->SetTranslucentAlbedo(accum.get());
    pass->SetAlpha(alpha.get());
    pass->SetEmissive(emissive.get());
    pass->SetSaturation(c.Saturation);
    pass->SetEmissiveBlur(c.EmissiveBlur);
    rtl::TOwned<TRenderPass> instance(pass->CreateRenderPassInstance(context));
    // The composite texture is attached as colour 0 so the pass draws into the texture that is
    // read back later.
    context->AttachTextureToDefaultBuffer(renderer->CompositeTexture()->Texture(), TRenderTarget::Color_0);
    const TRenderContext rc = viewport.MakeRenderContext();
    context->ExecuteRenderPass(instance.get(), &rc);
    // The reference.
    TColor opaque{Q(c.Opaque[0]), Q(c.Opaque[1]), Q(c.Opaque[2])};
    if (c.Saturation.X > 0.001) opaque = Saturate(opaque, c.Saturation.X);
    TColor colour = opaque;
    // The weight is the accumulated alpha. When it is at or below 1e-8 there is no translucent
    // layer and the opaque colour stands, as in the "weight 0" case, where alpha 179 has no
    // effect.
    const double weight = Q(c.Accum[3]);
    if (weight > 1e-8) {
      const double a = Q(c.Alpha);
      // Dividing by the weight gives the average translucent colour. In the first case red is 77 /
      // 128 = 0.602, and with a = 0.6 the blend is 0.8 * 0.4 + 0.602 * 0.6 = 0.681.
      TColor translucent{Q(c.Accum[0]) / weight, Q(c.Accum[1]) / weight, Q(c.Accum[2]) / weight};
      if (c.Saturation.Y > 0.001) translucent = Saturate(translucent, c.Saturation.Y);
      for (int i = 0; i < 3; ++i) colour[i] = opaque[i] * (1 - a) + translucent[i] * a;
      // The third saturation acts only on the blended colour, and only when a translucent layer
      // exists.
      if (c.Saturation.Z > 0.001) colour = Saturate(colour, c.Saturation.Z);
    }
    // Emissive is added only when the blur is above 0. With blur 3, red is 100/255 + 40/255 =
    // 0.549.
    if (c.EmissiveBlur > 0)
      for (int i = 0; i < 3; ++i) colour[i] += Q(c.Emissive[i]);
    // The 8-bit target cannot hold values outside 0..1, so the reference is clamped the same way.
    for (double& v : colour) v = std::clamp(v, 0.0, 1.0);
    const std::vector<std::uint32_t> image = ReadTexture(renderer->CompositeTexture()->Texture());
    // The inputs are flat, so the first pixel, an interior one and the last of the 256 must all
    // agree with the reference.
    for (int p : {0, 37, 255})
      EXPECT_TRUE(PixelNear(image[p], {colour[0], colour[1], colour[2], 1.0}, 1.5 / 255)) << c.Name << " pixel " << p;
  }
  // Clears the pass's references to the textures that each loop iteration created and destroyed.
  pass->SetAlbedo(nullptr);
  pass->SetTranslucentAlbedo(nullptr);
  pass->SetAlpha(nullptr);
  pass->SetEmissive(nullptr);
}

TEST_F(Composite, OpaqueAndTranslucentQuadsThroughForwardRenderingCompositeAndFXAA) {
  TFakeViewport viewport(32, 32, 1, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  // Left half red and opaque; a half-transparent blue square in front of the middle.
  viewport.Opaque = {{-1, -1, 0, 1, 0, {1, 0, 0, 1}}};
  viewport.Translucent = {{-0.5f, -0.5f, 0.5f, 0.5f, -0.5f, {0, 0, 1, 0.5f}}};
  viewport.RenderFrame();
  TRenderer* fxaa = viewport.Main()->FXAACtrl()->Renderer();
  ASSERT_NE(fxaa, nullptr);
  // After the frame the main renderer hands its output on to the FXAA pass's renderer.
  EXPECT_EQ(viewport.Main()->AttachedRenderer(), fxaa);
  const std::vector<std::uint32_t> image = ReadTexture(fxaa->CompositeTexture()->Texture());
  struct TProbe {
    int X, Y;
    std::array<double, 4> Expected;
  };
  // Sampling at pixel centres, x 11 lies at about -0.28 in normalised coordinates, inside both
  // quads, so half blue over red gives (0.5, 0, 0.5). x 20 lies at about 0.28, right of the red
  // half, so it is half blue over black.
  const TProbe probes[] = {
      {3, 16, {1, 0, 0, 1}},        // opaque red
      {28, 3, {0, 0, 0, 1}},        // background
      {11, 16, {0.5, 0, 0.5, 1}},   // blue over red
      {20, 16, {0, 0, 0.5, 1}},     // blue over the background
      {3, 3, {1, 0, 0, 1}},
  };
  for (const TProbe& p : probes)
    EXPECT_TRUE(PixelNear(image[static_cast<size_t>(p.Y) * 32 + p.X], p.Expected, 2.0 / 255)) << p.X << "," << p.Y;
  // A second frame gives the same image (nothing left over from the first).
  viewport.Main()->SetAttachedRenderer(nullptr);
  viewport.RenderFrame();
  EXPECT_EQ(viewport.Main()->AttachedRenderer(), fxaa);
  // An identical image shows that no state is carried over from the first frame.
  EXPECT_EQ(ReadTexture(fxaa->CompositeTexture()->Texture()), image);
}

TEST_F(Composite, EveryChannelIsClearedAtTheStartOfEachFrame) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  // FXAA is off, so the frame stops at the channels that are read back directly.
  viewport.Main()->SetFXAA(0);
  viewport.Opaque = {{-1, -1, 1, 1, 0, {0.2f, 0.4f, 0.6f, 1}, {0.8f, 0.6f, 0.4f, 1}}};
  viewport.RenderFrame();
  // Pixel 8 * 16 + 8 is the centre of the 16x16 target, covered by the full-screen quad.
  ASSERT_TRUE(PixelNear(ReadTexture(viewport.Main()->AlbedoTexture())[8 * 16 + 8], {0.2, 0.4, 0.6, 1}, 1.0 / 255));
  ASSERT_TRUE(PixelNear(ReadTexture(viewport.Main()->EmissiveTexture())[8 * 16 + 8], {0.8, 0.6, 0.4, -1}, 1.0 / 255));
  // A frame without the quad leaves no trail in any channel.
  viewport.Opaque.clear();
  viewport.RenderFrame();
  // After a frame without geometry, all four channels must read black at the centre.
  for (fmx::TTexture* channel : {viewport.Main()->AlbedoTexture(), viewport.Main()->EmissiveTexture(),
                                 viewport.Main()->PositionTexture(), viewport.Main()->NormalsTexture()})
    EXPECT_TRUE(PixelNear(ReadTexture(channel)[8 * 16 + 8], {0, 0, 0, -1}, 0.5 / 255));
}

// The composite's and FXAA's rectangles write every pixel of their targets without
// blending: the frame clears neither colour target first, and whatever the targets held
// leaves no trace. A blending rectangle keeps its clear.
TEST_F(Composite, TheRectanglesReplaceTheirTargetsWithoutAColourClear) {
  TFakeViewport viewport(32, 32, 1, {TRendererFlag::IgnoreEmissiveBlur, TRendererFlag::IgnoreGlobalIllum});
  viewport.Opaque = {{-1, -1, 0, 1, 0, {1, 0, 0, 1}}};
  viewport.Translucent = {{-0.5f, -0.5f, 0.5f, 0.5f, -0.5f, {0, 0, 1, 0.5f}}};
  TNorvaleRenderPassController* composite = viewport.Main()->DeferredCompositeCtrl();
  TNorvaleRenderPassController* fxaaPass = viewport.Main()->FXAACtrl();
  viewport.RenderFrame();
  TRenderer* fxaa = fxaaPass->Renderer();
  ASSERT_NE(fxaa, nullptr);
  // After a normal frame, neither pass has cleared its colour target.
  EXPECT_EQ(composite->ColorClears(), 0);
  EXPECT_EQ(fxaaPass->ColorClears(), 0);
  const std::vector<std::uint32_t> composed = ReadTexture(viewport.Main()->CompositeTexture()->Texture());
  const std::vector<std::uint32_t> image = ReadTexture(fxaa->CompositeTexture()->Texture());
  // Arbitrary values fill both targets. The second frame can reproduce the saved images only if
  // each rectangle overwrites every pixel.
  const std::uint8_t sentinel[4] = {10, 200, 30, 77};
  for (fmx::TTexture* target : {viewport.Main()->CompositeTexture()->Texture(), fxaa->CompositeTexture()->Texture()})
    glClearTexImage(static_cast<GLuint>(target->Handle()), 0, GL_RGBA, GL_UNSIGNED_BYTE, sentinel);
  viewport.Main()->SetAttachedRenderer(nullptr);
  viewport.RenderFrame();
  EXPECT_EQ(ReadTexture(viewport.Main()->CompositeTexture()->Texture()), composed);
  EXPECT_EQ(ReadTexture(fxaa->CompositeTexture()->Texture()), image);
  // Blending over the target: the clear stays.
  const TBlendSetting saved = composite->Blendings()[0];
  // Additive one/one blending makes the result depend on what the target held, so the composite
  // must now clear. One clear is counted, and since clearing and adding gives the plain result,
  // the image still equals the first frame's.
  composite->SetBlending(0, TBlendSetting::Create(true, TBlendEquationFunc::befAdd, TBlendFactor::bfOne,
                                                  TBlendFactor::bfOne, TBlendFactor::bfOne, TBlendFactor::bfOne));
  viewport.Main()->SetAttachedRenderer(nullptr);
  viewport.RenderFrame();
  EXPECT_EQ(composite->ColorClears(), 1);
  EXPECT_EQ(ReadTexture(viewport.Main()->CompositeTexture()->Texture()), composed);
  composite->SetBlending(0, saved);
  // Catches any GL error raised during the sequence that the checks above did not notice.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}
