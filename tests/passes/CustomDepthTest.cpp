// The custom depth pass on the GL context: what each method writes for a quad at a known
// distance, the clear and border values, the shader pair per method, and depth materials
// sharing their fixed-name fragment shader.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "PassTestSupport.h"
#include "Norvale.Controller.Passes.CustomDepth.h"
#include "context/GLEnvironment.h"
#include "fmx/Shaders.h"
#include "rtl/Classes.h"

using namespace Norvale;
using namespace nvtest;

namespace {

// Every test here starts with NV_REQUIRE_GL, so the GL requirement is checked before any pass,
// texture or shader is created.
class CustomDepth : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// The viewport size for every test in this file and the row stride for indexing the read-back
// vectors; the centre pixel is (H / 2) * W + W / 2 = 16 * 32 + 16 = 528.
constexpr int W = 32, H = 32;

// Reads level 0 of ATexture's red channel as floats, with rows bottom-up as GL stores them; the
// vector is filled with -1 first, so a pixel glGetTexImage never wrote cannot pass for the clear
// value 0.
std::vector<float> ReadRed(fmx::TTexture* ATexture) {
  std::vector<float> values(static_cast<size_t>(ATexture->Width()) * ATexture->Height(), -1);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(ATexture->Handle()));
  // Each row is Width * 4 bytes, always a multiple of 4, so GL adds no row padding and the
  // vector's size matches the read exactly.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, values.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return values;
}

// What the pass saw for its one quad: the model, view and projection the context used.
struct TDrawn {
  // Filled inside the draw callback, so these are the matrices the context held while the pass
  // drew, not values worked out beforehand.
  fmx::TMatrix3D Model, View, Projection;
};

// Runs APass's iteration by hand and draws one quad covering the middle of the view at
// view distance ADistance with the pass's material.
TDrawn DrawQuadThroughPass(TFakeViewport& AViewport, TNorvaleRenderPassCustomDepth* APass, Single ADistance) {
  TDrawn drawn;
  // The same lambda is given for both callbacks of the render context, so the quad is drawn
  // whichever one the pass's iteration calls; if both run, the last call's matrices are kept.
  auto draw = [&](PRenderContext) {
    fmx::TContext3D* context = APass->Renderer()->SharedContext();
    drawn.View = context->CurrentCameraMatrix();
    drawn.Projection = context->CurrentProjectionMatrix();
    // Placed in view space and taken back to the world, so the view distance is exact.
    drawn.Model = fmx::TMatrix3D::CreateTranslation({0, 0, -ADistance}) * drawn.View.Inverse();
    context->SetMatrix(drawn.Model);
    // The half-size grows with the distance, so the quad covers the same angle at 5 as at 20: s =
    // 1 at distance 5 and s = 4 at 20. It stays well inside the view, which leaves the corner
    // pixels uncovered.
    const float s = ADistance * 0.2f;
    // Both windings: the material culls one side, whichever the context calls front.
    const float vertices[] = {-s, -s, 0, s, -s, 0, -s, s, 0, s, -s, 0, s, s, 0, -s, s, 0,
                              -s, -s, 0, -s, s, 0, s, -s, 0, s, -s, 0, -s, s, 0, s, s, 0};
    context->SetContextState(fmx::TContextState::csAllFace);
    // Twelve vertices of three floats each, drawn with the pass's own material, so the depth
    // shader the pass picked for its method writes the output texture.
    context->DrawPrimitives(fmx::TPrimitivesKind::Triangles, vertices, nullptr, {{fmx::TVertexFormat::Vertex, 0}}, 12,
                            12, 2, 0, APass->Material());
  };
  TNorvaleContext* main = AViewport.MainContext();
  // The instance is owned here and freed on return; ExecuteRenderPass runs the pass's iteration on
  // the main context and calls back into draw.
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(main));
  const TRenderContext rc = TRenderContext::Create(main, &AViewport, draw, draw);
  main->ExecuteRenderPass(instance.get(), &rc);
  return drawn;
}

// Gives the value each method should write at the quad's centre. Model * View reduces to the
// view-space translation, so view = (0, 0, -d): at d = 5, dmModelViewPosZ expects -5. dmMVPPosZ
// takes clip z as it is, and every other method takes NDC z mapped to [0, 1], so NDC 0.9 gives
// 0.95.
double Expected(TDepthMethod AMethod, const TDrawn& ADrawn) {
  const fmx::TVector3D centre{0, 0, 0, 1};
  const fmx::TVector3D view = centre * (ADrawn.Model * ADrawn.View);
  const fmx::TVector3D clip = view * ADrawn.Projection;
  switch (AMethod) {
    case TDepthMethod::dmMVPPosZ:
      return clip.Z;
    case TDepthMethod::dmModelViewPosZ:
      return view.Z;
    default:
      return clip.Z / clip.W * 0.5 + 0.5;
  }
}

// One parameter set for the method test: the depth method and the view distance of the quad.
struct TMethodCase {
  TDepthMethod Method;
  Single Distance;
};

// Inherits the fixture as well as the parameter interface, so the parameterized tests also run its
// SetUp check.
class CustomDepthMethods : public CustomDepth, public ::testing::WithParamInterface<TMethodCase> {};

}  // namespace

TEST_P(CustomDepthMethods, AQuadWritesWhatTheProjectionGivesAndUncoveredPixelsKeepTheClearValue) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassCustomDepth> pass(rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "depth"));
  pass->SetViewport(&viewport);
  pass->SetDepthMethod(GetParam().Method);
  const TDrawn drawn = DrawQuadThroughPass(viewport, pass.get(), GetParam().Distance);
  fmx::TTexture* output = pass->GetOutputTexture();
  ASSERT_NE(output, nullptr);
  const std::vector<float> values = ReadRed(output);
  // Worked out from the matrices the context really used, so the test does not depend on the
  // viewport's projection settings.
  const double expected = Expected(GetParam().Method, drawn);
  const float centre = values[static_cast<size_t>(H / 2) * W + W / 2];
  // Half floats carry 11 significant bits.
  EXPECT_NEAR(centre, expected, std::abs(expected) / 1024 + 1e-3);
  EXPECT_EQ(values[0], 0.0f);  // the clear colour's red
  // The last element is the top-right pixel, the corner opposite values[0]; both lie outside the
  // quad.
  EXPECT_EQ(values.back(), 0.0f);
}

// Each method at two distances, so output that ignores the distance fails at least one of its two
// cases.
INSTANTIATE_TEST_SUITE_P(Methods, CustomDepthMethods,
                         ::testing::Values(TMethodCase{TDepthMethod::dmDefault, 5},
                                           TMethodCase{TDepthMethod::dmDefault, 20},
                                           TMethodCase{TDepthMethod::dmMVPPosZ, 5},
                                           TMethodCase{TDepthMethod::dmMVPPosZ, 20},
                                           TMethodCase{TDepthMethod::dmModelViewPosZ, 5},
                                           TMethodCase{TDepthMethod::dmModelViewPosZ, 20}));

// Fixed defaults of a new pass. R16F output is half float, which sets the tolerance used in the
// method test.
TEST_F(CustomDepth, DefaultsAndOutputFormat) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassCustomDepth> pass(rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "depth"));
  pass->SetViewport(&viewport);
  EXPECT_EQ(pass->DepthMethod(), TDepthMethod::dmDefault);
  EXPECT_EQ(pass->DefaultDepth(), 1.0f);
  EXPECT_EQ(pass->DefaultColor(), fmx::TAlphaColor(0xFF000000));
  EXPECT_EQ(pass->Type(), TRenderPassType::Pre);
  EXPECT_EQ(pass->GetRenderProc(), TRenderPassRenderingProc::ListRendering);
  EXPECT_TRUE(pass->RendererFlags().Contains(TRendererFlag::IgnoreRenderTargets));
  EXPECT_TRUE(pass->RendererFlags().Contains(TRendererFlag::IgnoreGlobalIllum));
  EXPECT_EQ(pass->Renderer()->RenderTargets(), TRenderTargets{TRenderTarget::Color_0});
  TNorvaleTextureBitmap* bitmap = pass->Renderer()->CompositeTexture();
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Components(), TPixelFormatEx::R16F);
  EXPECT_EQ(bitmap->WrapS(), TNorvaleTextureWrap::ClampToBorder);
  EXPECT_EQ(bitmap->WrapT(), TNorvaleTextureWrap::ClampToBorder);
  EXPECT_EQ(pass->BiasMatrix(), PassBiasMatrix());
  // The map size need not be square: 16 by 8 reaches the output texture unchanged.
  pass->SetMapSize({16, 8});
  EXPECT_EQ(pass->GetOutputTexture()->Width(), 16);
  EXPECT_EQ(pass->GetOutputTexture()->Height(), 8);
}

// Samples the output through GL itself, so the sampler's clamp-to-border behaviour is tested and
// not only the texture's wrap settings.
TEST_F(CustomDepth, ASampleOutsideTheOutputReadsTheBorder) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassCustomDepth> pass(rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "depth"));
  pass->SetViewport(&viewport);
  DrawQuadThroughPass(viewport, pass.get(), 5);
  fmx::TTexture* output = pass->GetOutputTexture();
  // A second 1x1 render target receives a sample at (2, 2) through a tiny shader pass.
  GLuint program = glCreateProgram();
  auto compile = [&](GLenum AKind, const char* AText) {
    GLuint shader = glCreateShader(AKind);
    glShaderSource(shader, 1, &AText, nullptr);
    glCompileShader(shader);
    glAttachShader(program, shader);
    glDeleteShader(shader);
  };
  // gl_VertexID 0, 1 and 2 give (-1, -1), (3, -1) and (-1, 3): one triangle covering the whole
  // viewport, drawn with no vertex buffers.
  compile(GL_VERTEX_SHADER, "#version 430\nvoid main(){ gl_Position = vec4(vec2(gl_VertexID & 1, gl_VertexID >> 1) * 4.0 - 1.0, 0.0, 1.0); }\n");
  compile(GL_FRAGMENT_SHADER,
          "#version 430\nuniform sampler2D t; uniform vec2 uv; out vec4 c; void main(){ c = vec4(texture(t, uv).r); }\n");
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  // Shader compile errors are not checked one by one; any of them leaves the program unlinked and
  // fails here.
  ASSERT_EQ(linked, GL_TRUE);
  GLuint target = 0, fbo = 0, vao = 0;
  glGenTextures(1, &target);
  glBindTexture(GL_TEXTURE_2D, target);
  // A 32-bit float target, so the sampled value is read back without 8-bit rounding.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 1, 1, 0, GL_RED, GL_FLOAT, nullptr);
  glGenFramebuffers(1, &fbo);
  GLint previous = 0;
  // The framebuffer bound now is saved and bound again later, so the context's own framebuffer
  // binding is left as it was.
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  // A vertex array must be bound to draw in a core profile, even with no attributes.
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glViewport(0, 0, 1, 1);
  // Depth test, culling and blending are off, so the sampled value reaches the 1x1 target
  // unchanged.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glUseProgram(program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(output->Handle()));
  glUniform1i(glGetUniformLocation(program, "t"), 0);
  float results[2] = {-1, -1};
  // (2, 2) is outside [0, 1], so ClampToBorder returns the border, expected 1. (0.02, 0.02) lands
  // in texel 0.64 * 32 = 0, the bottom-left corner, which the quad does not cover, so it holds the
  // clear value 0.
  const float uvs[2][2] = {{2.0f, 2.0f}, {0.02f, 0.02f}};
  for (int i = 0; i < 2; ++i) {
    glUniform2f(glGetUniformLocation(program, "uv"), uvs[i][0], uvs[i][1]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 3);
    glReadPixels(0, 0, 1, 1, GL_RED, GL_FLOAT, &results[i]);
  }
  glUseProgram(0);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vao);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &target);
  glDeleteProgram(program);
  EXPECT_FLOAT_EQ(results[0], 1.0f);  // the border
  EXPECT_FLOAT_EQ(results[1], 0.0f);  // an uncovered corner: the clear colour
}

// The list ends on dmDefault again, so switching back from the other methods is tested too, not
// only the first choice.
TEST_F(CustomDepth, TheMethodChoosesTheShaderPairAtEachApply) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassCustomDepth> pass(rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "depth"));
  pass->SetViewport(&viewport);
  TCustomDepthMaterial* material = pass->Material();
  ASSERT_NE(material, nullptr);
  const struct {
    TDepthMethod Method;
    int VertexIndex;
    bool SharedFragment;
  } cases[] = {{TDepthMethod::dmDefault, 0, false},
               {TDepthMethod::dmModelViewPosZ, 2, true},
               {TDepthMethod::dmMVPPosZ, 1, true},
               {TDepthMethod::dmDefault, 0, false}};
  for (const auto& c : cases) {
    pass->SetDepthMethod(c.Method);
    DrawQuadThroughPass(viewport, pass.get(), 5);
    // After each draw the material's vertex shader is the one named for the current method.
    EXPECT_EQ(material->VertexShader()->Name(), material->VertexShaderName(c.Method));
    // dmModelViewPosZ and dmMVPPosZ share the fragment shader named PixelShaderZName; dmDefault
    // uses another one.
    EXPECT_EQ(material->PixelShader()->Name() == TCustomDepthMaterial::PixelShaderZName(), c.SharedFragment);
  }
}

TEST_F(CustomDepth, TwoDepthMaterialsDrawAtOnceAndAfterOneIsFreed) {
  TFakeViewport viewport(W, H);
  rtl::TOwned<TNorvaleRenderPassCustomDepth> first(rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "first"));
  // Held by a raw pointer so it can be freed partway through with Free, while first stays owned
  // until the test ends.
  auto* second = rtl::Create<TNorvaleRenderPassCustomDepth>(&viewport, "second");
  first->SetViewport(&viewport);
  second->SetViewport(&viewport);
  first->SetDepthMethod(TDepthMethod::dmModelViewPosZ);
  second->SetDepthMethod(TDepthMethod::dmModelViewPosZ);
  auto centre = [](TNorvaleRenderPassCustomDepth* APass) {
    return ReadRed(APass->GetOutputTexture())[static_cast<size_t>(H / 2) * W + W / 2];
  };
  DrawQuadThroughPass(viewport, first.get(), 5);
  // Different distances give the two outputs different values, so a pass reading the other pass's
  // result would show.
  DrawQuadThroughPass(viewport, second, 7);
  EXPECT_NEAR(centre(first.get()), -5, 0.01);
  EXPECT_NEAR(centre(second), -7, 0.01);
  // With second freed, first draws again at a new distance; this checks that its shared fragment
  // shader still works once the other material is gone.
  second->Free();
  DrawQuadThroughPass(viewport, first.get(), 6);
  EXPECT_NEAR(centre(first.get()), -6, 0.01);
}
