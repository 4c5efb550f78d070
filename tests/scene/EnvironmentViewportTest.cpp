// The environment pass through a real viewport: markers around the centre are read back
// through a samplerCube lookup towards each of them, as materials sample the cube map, and
// the embedded light lights the markers on every side.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ViewportScene.h"
#include "Norvale.Controller.Passes.Environment.h"
#include "context/GLEnvironment.h"

namespace {

using namespace Norvale;
using namespace nvtest;
using fmx::TPoint3D;

// The viewport's clear colour and the pass's background are kept distinct, so that a lookup
// between markers shows which of them filled the cube map.
constexpr std::uint32_t ViewportColor = 0xFF3366CC;
constexpr std::uint32_t PassColor = 0xFF202020;

// Reads a cube map through a samplerCube in given directions: one point drawn into a 1 x 1
// target per direction. The GL state it changes is restored.
class TCubeReader {
 public:
  // Builds a program whose vertex shader emits one point at the clip-space origin and whose
  // fragment shader samples the cube at uDir, LOD 0, plus a 1 x 1 RGBA8 target, a framebuffer and
  // an empty vertex array. A failed link is reported with EXPECT, so the test goes on.
  TCubeReader() {
    const char* vs =
        "#version 430\n"
        "void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); gl_PointSize = 1.0; }\n";
    const char* fs =
        "#version 430\n"
        "uniform samplerCube uCube;\n"
        "uniform vec3 uDir;\n"
        "out vec4 oColor;\n"
        "void main() { oColor = textureLod(uCube, uDir, 0.0); }\n";
    FProgram = glCreateProgram();
    // Compiles and attaches the two stages in turn from a list of (kind, source) pairs.
    for (auto [kind, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
      const GLuint shader = glCreateShader(kind);
      glShaderSource(shader, 1, &text, nullptr);
      glCompileShader(shader);
      glAttachShader(FProgram, shader);
      // An attached shader is only marked for deletion, and GL frees it when the program is
      // deleted.
      glDeleteShader(shader);
    }
    glLinkProgram(FProgram);
    GLint linked = 0;
    glGetProgramiv(FProgram, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    glGenTextures(1, &FTarget);
    glBindTexture(GL_TEXTURE_2D, FTarget);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &FFrameBuffer);
    // The vertex shader reads no attributes, but a core-profile draw still needs a bound vertex
    // array.
    glGenVertexArrays(1, &FVertexArray);
  }
  // Frees the four names made in the constructor; the GL context must still be current.
  ~TCubeReader() {
    glDeleteVertexArrays(1, &FVertexArray);
    glDeleteFramebuffers(1, &FFrameBuffer);
    glDeleteTextures(1, &FTarget);
    glDeleteProgram(FProgram);
  }
  // 0xAARRGGBB seen in ADirection.
  std::uint32_t Read(fmx::TTexture* ACube, const TPoint3D& ADirection) {
    // Saves each piece of GL state the draw below changes, so the caller's rendering is not
    // disturbed.
    GLint program = 0, frameBuffer = 0, vertexArray = 0, activeTexture = 0, cube = 0, viewport[4];
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &frameBuffer);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
    glGetIntegerv(GL_VIEWPORT, viewport);
    const GLboolean depthTest = glIsEnabled(GL_DEPTH_TEST), blend = glIsEnabled(GL_BLEND);
    // Texture bindings belong to the active unit, so unit 0 is selected before its cube binding is
    // read.
    glActiveTexture(GL_TEXTURE0);
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &cube);

    glBindFramebuffer(GL_FRAMEBUFFER, FFrameBuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, FTarget, 0);
    const GLenum buffer = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buffer);
    // With a 1 x 1 viewport the single point covers exactly the one target pixel.
    glViewport(0, 0, 1, 1);
    // Depth test and blending are turned off so that the sampled colour is written unchanged.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glUseProgram(FProgram);
    // The texture's Handle is used as the GL cube texture name, bound on unit 0, where uCube is
    // pointed next.
    glBindTexture(GL_TEXTURE_CUBE_MAP, static_cast<GLuint>(ACube->Handle()));
    glUniform1i(glGetUniformLocation(FProgram, "uCube"), 0);
    glUniform3f(glGetUniformLocation(FProgram, "uDir"), ADirection.X, ADirection.Y, ADirection.Z);
    glBindVertexArray(FVertexArray);
    glDrawArrays(GL_POINTS, 0, 1);
    std::uint8_t rgba[4] = {};
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);

    // The cube binding is restored while unit 0 is still active, and only then the caller's active
    // unit.
    glBindTexture(GL_TEXTURE_CUBE_MAP, static_cast<GLuint>(cube));
    glActiveTexture(static_cast<GLenum>(activeTexture));
    glBindVertexArray(static_cast<GLuint>(vertexArray));
    glUseProgram(static_cast<GLuint>(program));
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(frameBuffer));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    if (depthTest) glEnable(GL_DEPTH_TEST);
    if (blend) glEnable(GL_BLEND);
    // Red, green and blue go into bits 16-23, 8-15 and 0-7, with alpha forced to FF: a read of
    // {255, 0, 0, x} gives 0xFFFF0000.
    return 0xFF000000u | (std::uint32_t(rgba[0]) << 16) | (std::uint32_t(rgba[1]) << 8) | rgba[2];
  }

 private:
  GLuint FProgram = 0, FTarget = 0, FFrameBuffer = 0, FVertexArray = 0;
};

struct TMarker {
  const char* Name;
  TPoint3D Centre;
  fmx::TAlphaColorF Color;
};

// Six markers on the axes around the origin and one off the axes, each its own colour.
const TMarker Markers[] = {
    {"+X", {4, 0, 0}, {1, 0, 0, 1}},          {"-X", {-4, 0, 0}, {0, 1, 1, 1}},
    {"+Y", {0, 4, 0}, {0, 1, 0, 1}},          {"-Y", {0, -4, 0}, {1, 0, 1, 1}},
    {"+Z", {0, 0, 4}, {0, 0, 1, 1}},          {"-Z", {0, 0, -4}, {1, 1, 0, 1}},
    {"off-axis", {2.5f, -2, 3}, {1, 1, 1, 1}},
};

// Rounds each channel times 255, so 0.8 becomes 204, and forces alpha to FF so that the result
// compares with Read's.
std::uint32_t ToColor(const fmx::TAlphaColorF& AColor) {
  auto byte = [](float v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
  return 0xFF000000u | (byte(AColor.R) << 16) | (byte(AColor.G) << 8) | byte(AColor.B);
}

// Sum of the three colour bytes, from 0 to 765; alpha is ignored.
int Brightness(std::uint32_t AColor) { return ((AColor >> 16) & 0xFF) + ((AColor >> 8) & 0xFF) + (AColor & 0xFF); }

// The pass is owned by the form, renders 64 x 64 faces, overwrites the colour with PassColor as
// its background and is attached to the scene's viewport.
struct TEnvironmentScene : TViewportScene {
  TNorvaleRenderPassEnvironment* Pass = nullptr;
  TEnvironmentScene() : TViewportScene(ViewportColor) {
    Pass = rtl::Create<TNorvaleRenderPassEnvironment>(Form.get(), "env");
    Pass->SetMapSize(64);
    Pass->SetOverwriteColor(true);
    Pass->SetBackgroundColor(fmx::TAlphaColor(PassColor));
    Pass->SetViewport(Viewport);
  }
};

class EnvironmentViewport : public ::testing::Test {
 protected:
  // Each test checks for GL before it runs.
  void SetUp() override { NV_REQUIRE_GL(); }
};

}  // namespace

// One unlit box per marker, then a single frame, then a lookup towards each box's centre. The
// centre serves directly as the direction, since a cube lookup depends only on direction, not
// length. Colours may differ by up to 3.
TEST_F(EnvironmentViewport, ALookupTowardsEachMarkerGivesItsColour) {
  TEnvironmentScene scene;
  for (const TMarker& m : Markers) scene.Box(m.Centre, {1, 1, 1}, scene.Unlit(m.Color));
  scene.Frame();
  ASSERT_NE(scene.Pass->GetOutputTexture(), nullptr);
  TCubeReader reader;
  for (const TMarker& m : Markers) {
    SCOPED_TRACE(m.Name);
    EXPECT_TRUE(ColorNear(reader.Read(scene.Pass->GetOutputTexture(), m.Centre), ToColor(m.Color), 3));
  }
  // Between the markers: the pass's background.
  EXPECT_TRUE(ColorNear(reader.Read(scene.Pass->GetOutputTexture(), {1, 1, 1}), PassColor, 3));
}

// A new scene per case, so only that face's box is drawn into the cube map.
TEST_F(EnvironmentViewport, EveryFaceShowsItsSideNeitherTurnedNorMirrored) {
  // One marker off the centre of each face: a lookup towards it finds it, a lookup towards
  // the point mirrored across either of the face's axes (or both) does not.
  const struct {
    const char* Name;
    TPoint3D Centre;
  } cases[] = {{"+X", {4, -1.5f, 1}},  {"-X", {-4, -1.5f, 1}}, {"+Y", {1, 4, -1.5f}},
               {"-Y", {1, -4, -1.5f}}, {"+Z", {-1.5f, 1, 4}},  {"-Z", {-1.5f, 1, -4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TEnvironmentScene scene;
    scene.Box(c.Centre, {1, 1, 1}, scene.Unlit({1, 1, 1, 1}));
    scene.Frame();
    TCubeReader reader;
    fmx::TTexture* cube = scene.Pass->GetOutputTexture();
    EXPECT_TRUE(ColorNear(reader.Read(cube, c.Centre), 0xFFFFFFFF, 3));
    const TPoint3D p = c.Centre;
    // The two coordinates that are not the face's axis, flipped one at a time and together.
    const bool x = std::abs(p.X) == 4, y = std::abs(p.Y) == 4;
    // For +X (4, -1.5, 1) this gives (4, 1.5, 1), (4, -1.5, -1) and (4, 1.5, -1); for +Z (-1.5, 1,
    // 4) it gives (1.5, 1, 4), (-1.5, -1, 4) and (1.5, -1, 4).
    const TPoint3D mirrored[] = {
        x ? TPoint3D{p.X, -p.Y, p.Z} : TPoint3D{-p.X, p.Y, p.Z},
        y ? TPoint3D{p.X, p.Y, -p.Z} : (x ? TPoint3D{p.X, p.Y, -p.Z} : TPoint3D{p.X, -p.Y, p.Z}),
        x ? TPoint3D{p.X, -p.Y, -p.Z} : (y ? TPoint3D{-p.X, p.Y, -p.Z} : TPoint3D{-p.X, -p.Y, p.Z}),
    };
    for (const TPoint3D& m : mirrored) EXPECT_TRUE(ColorNear(reader.Read(cube, m), PassColor, 3)) << m.X << "," << m.Y << "," << m.Z;
  }
}

// The same scene is built twice, without and then with the embedded light, and the six axis
// markers are read each time; with it, each marker must be brighter by more than 30 out of 765.
TEST_F(EnvironmentViewport, TheEmbeddedLightLightsMarkersOnEverySideAndLeavesTheViewportsLight) {
  // Lit white markers; one viewport light far out on the -Z side.
  std::vector<std::uint32_t> seen[2];
  for (bool embedded : {false, true}) {
    SCOPED_TRACE(embedded);
    TEnvironmentScene scene;
    auto* light = rtl::Create<fmx::TLight>(scene.Form.get());
    light->SetParent(scene.Viewport);
    light->SetLightType(fmx::TLightType::Point);
    light->Position()->SetPoint({1, -2, -30});
    // The unlit helper's material is switched to lighting, so the markers respond to lights.
    TNorvaleDefaultMaterialSource* lit = scene.Unlit({0.8f, 0.8f, 0.8f, 1});
    lit->SetUseLighting(true);
    // Only the six axis markers; the off-axis one is left out.
    for (int i = 0; i < 6; ++i) scene.Box(Markers[i].Centre, {1, 1, 1}, lit);
    scene.Pass->SetUseEmbeddedLight(embedded);
    scene.Frame();
    TCubeReader reader;
    for (int i = 0; i < 6; ++i) seen[embedded].push_back(reader.Read(scene.Pass->GetOutputTexture(), Markers[i].Centre));
    // Afterwards the pass's context holds exactly the viewport's light.
    TNorvaleContext* context = scene.Pass->RendererContext();
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(context->ShaderLights().size(), 1u);
    // The light's position is copied into a point to compare with where the light was placed.
    const TPoint3D at{context->ShaderLights()[0].Position.X, context->ShaderLights()[0].Position.Y,
                      context->ShaderLights()[0].Position.Z};
    EXPECT_EQ(at, (TPoint3D{1, -2, -30}));
  }
  for (int i = 0; i < 6; ++i)
    EXPECT_GT(Brightness(seen[1][i]), Brightness(seen[0][i]) + 30)
        << Markers[i].Name << std::hex << " " << seen[1][i] << " vs " << seen[0][i];
}
