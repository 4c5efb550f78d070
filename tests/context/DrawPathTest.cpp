// What the render context's draw path remembers between draws: the program that stays bound
// (and the default program a draw without one needs), the vertex array object of a mesh
// buffer (and that it follows new buffers), the bindings a scene leaves behind, each frame
// buffer's completeness and draw buffers, and the viewport. Off-screen contexts of 64x64
// pixels, checked through read-back pixels and GL queries.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "GLEnvironment.h"
#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.GLES.h"
#include "Norvale.Context.h"
#include "common/TestSupport.h"
#include "fmx/Context3D.h"
#include "fmx/MeshData.h"

using namespace Norvale;
using fmx::TVertexFormat;
using nvtest::MessageOf;

namespace {

constexpr int Size = 64;
using TImage = std::vector<std::uint32_t>;  // BGRA, rows top-down

const char* const VertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec4 a_Color;\n"
    "out vec4 v_Color;\n"
    "void main() { v_Color = a_Color; gl_Position = vec4(a_Position, 1.0); }\n";
const char* const PixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "uniform vec4 _Tint;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color * _Tint; }\n";

// A quad of four colours, shifted by AShiftX.
fmx::TVertexBuffer MakeQuad(float AShiftX) {
  fmx::TVertexBuffer quad({TVertexFormat::Vertex, TVertexFormat::Color0}, 4);
  const float xs[4] = {-0.6f, 0.5f, 0.6f, -0.5f}, ys[4] = {-0.6f, -0.5f, 0.6f, 0.5f};
  const fmx::TAlphaColor colours[4] = {fmx::claRed, fmx::claLime, fmx::claBlue, fmx::claWhite};
  for (int i = 0; i < 4; ++i) {
    quad.SetVertices(i, fmx::TPoint3D::Create(xs[i] + AShiftX, ys[i], 0));
    quad.SetColor0(i, colours[i]);
  }
  return quad;
}

class DrawPath : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    FTexture.SetSize(Size, Size);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
    for (int i = 0; i < 6; ++i) FIndices.SetIndices(i, std::array{0, 1, 2, 2, 3, 0}[static_cast<std::size_t>(i)]);
  }
  void TearDown() override {
    FContext.reset();
    if (nvtest::GLAvailable()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
  }
  static void TearDownTestSuite() {
    if (FVS) TNorvaleContext::RemoveProgram(FVS.get(), FPS.get());
    FVS.reset();
    FPS.reset();
  }

  void UseProgram(fmx::TContextShaderVariableKind ATintKind = fmx::TContextShaderVariableKind::Vector) {
    if (!FVS || FTintKind != ATintKind) {
      if (FVS) TNorvaleContext::RemoveProgram(FVS.get(), FPS.get());
      FTintKind = ATintKind;
      FVS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::VertexShader, "DrawPathTest.VS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(VertexSource), {})}));
      FPS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::PixelShader, "DrawPathTest.PS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(PixelSource),
                                             {fmx::TContextShaderVariable::Create("Tint", ATintKind, 0, 1)})}));
    }
    FContext->SetShaders(FVS.get(), FPS.get());
  }

  // Draws AVertices from client memory, or from ACache when given.
  void Draw(const fmx::TVertexBuffer& AVertices, TMeshBufferObject* ACache = nullptr) {
    FContext->SetCurrentCache(ACache);
    FContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, AVertices.Buffer(), FIndices.Buffer(),
                             AVertices.VertexDeclarations(), AVertices.VertexSize(), AVertices.Length(),
                             FIndices.IndexSize(), FIndices.Length());
  }

  // Runs AScene between a scene begin (with a black clear and the colour program) and its
  // end, and reads the image back.
  TImage Render(const std::function<void()>& AScene) {
    EXPECT_TRUE(FContext->BeginScene());
    {
      struct TEndScene {
        TNorvaleContext* Context;
        ~TEndScene() { Context->EndScene(); }
      } endScene{FContext.get()};
      FContext->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::claBlack, 1.0f, 0);
      FContext->SetContextState(fmx::TContextState::csZTestOff);
      UseProgram();
      FContext->SetShaderVariable("Tint", fmx::claWhite);
      AScene();
    }
    TImage image(Size * Size);
    FContext->CopyToBits(image.data(), Size * 4, fmx::TRect::Create(0, 0, Size, Size));
    return image;
  }

  // A mesh buffer holding AVertices and the quad's indices, its own static buffer.
  rtl::TOwned<TMeshBufferObject> MeshOf(const fmx::TVertexBuffer& AVertices) {
    rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
    mesh->SetStaticBuffer(mesh.get());
    Fill(*mesh, AVertices);
    return mesh;
  }
  void Fill(TMeshBufferObject& AMesh, const fmx::TVertexBuffer& AVertices) {
    AMesh.PushData(TMeshBufferComponent::All, &AVertices);
    AMesh.PushData(TMeshBufferComponent::Indices, FIndices.Buffer(), FIndices.Size());
  }

  static GLint GLInteger(GLenum AName) {
    GLint value = -1;
    glGetIntegerv(AName, &value);
    return value;
  }

  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
  fmx::TIndexBuffer FIndices{6};
  static inline rtl::TOwned<fmx::TContextShader> FVS;
  static inline rtl::TOwned<fmx::TContextShader> FPS;
  static inline fmx::TContextShaderVariableKind FTintKind = fmx::TContextShaderVariableKind::Vector;
};

}  // namespace

// The program stays bound behind a draw, so the next draw with it binds nothing; the
// context's bookkeeping has the default program current all the same.
TEST_F(DrawPath, TheProgramStaysBoundAcrossDraws) {
  const fmx::TVertexBuffer quad = MakeQuad(0);
  GLint afterDraw = -1;
  Render([&] {
    Draw(quad);
    afterDraw = GLInteger(GL_CURRENT_PROGRAM);
  });
  ASSERT_NE(TNorvaleContext::GetCurrentProgram(), nullptr);
  EXPECT_EQ(static_cast<NativeUInt>(afterDraw), TNorvaleContext::GetCurrentProgram()->Prog());
  ShaderProgramClass()->ActivateDefault();
  EXPECT_EQ(GLInteger(GL_CURRENT_PROGRAM), 0);
}

// What needs the default program after a draw gets it: the fixed-function screen rectangle
// fills the whole target in its colour, and a uniform set without a new program is refused
// as GL refuses it with no program current.
TEST_F(DrawPath, AfterADrawTheDefaultProgramIsCurrent) {
  const fmx::TVertexBuffer quad = MakeQuad(0);
  const TImage image = Render([&] {
    Draw(quad);
    FContext->DrawScreenRectangle(fmx::TAlphaColorF::Create(1, 0, 0, 1));
  });
  for (int at : {0, Size - 1, Size * Size / 2 + Size / 2, Size * Size - 1}) EXPECT_EQ(image[static_cast<std::size_t>(at)], 0xFFFF0000u) << at;

  std::string message;
  Render([&] {
    Draw(quad);
    message = MessageOf([&] { FContext->SetShaderVariable("Tint", fmx::claWhite); });
  });
  EXPECT_EQ(message, "Schattierervariable \"Tint\" nicht gefunden.");
}

// A call form the driver refuses is refused every time, with the variable's name.
TEST_F(DrawPath, ARefusedUniformCallRaisesEveryTime) {
  EXPECT_TRUE(FContext->BeginScene());
  UseProgram(fmx::TContextShaderVariableKind::Float2);  // the shader's _Tint is a vec4
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(MessageOf([&] { FContext->SetShaderVariable("Tint", fmx::claWhite); }),
              "Schattierervariable \"Tint\" nicht gefunden.")
        << i;
  FContext->EndScene();
  UseProgram();  // the right kind again for the other tests
}

// A mesh buffer whose buffers were made anew draws the new ones, whatever names GL gave them.
TEST_F(DrawPath, AMeshBufferDrawsItsNewBuffers) {
  const fmx::TVertexBuffer first = MakeQuad(0), moved = MakeQuad(0.3f);
  const TImage firstPlain = Render([&] { Draw(first); });
  const TImage movedPlain = Render([&] { Draw(moved); });
  ASSERT_NE(firstPlain, movedPlain);
  rtl::TOwned<TMeshBufferObject> mesh = MeshOf(first);
  EXPECT_EQ(Render([&] { Draw(first, mesh.get()); }), firstPlain);
  mesh->ClearAll();
  Fill(*mesh, moved);
  EXPECT_EQ(Render([&] { Draw(first, mesh.get()); }), movedPlain);
  // A mesh drawing from another one's static buffer follows that buffer's new contents.
  rtl::TOwned<TMeshBufferObject> frame(rtl::Create<TMeshBufferObject>(mesh.get()));
  frame->GetComponent(TMeshBufferComponent::All);
  EXPECT_EQ(Render([&] { Draw(first, frame.get()); }), movedPlain);
  mesh->ClearAll();
  Fill(*mesh, first);
  EXPECT_EQ(Render([&] { Draw(first, frame.get()); }), firstPlain);
  mesh->ClearAll();
  Fill(*mesh, moved);
  // Another mesh's buffers in between, and the first one again.
  const TImage bothPlain = Render([&] {
    Draw(first);
    Draw(moved);
  });
  rtl::TOwned<TMeshBufferObject> other = MeshOf(first);
  EXPECT_EQ(Render([&] {
              Draw(first, other.get());
              Draw(first, mesh.get());
            }),
            bothPlain);
}

// An index buffer filled in the middle of a scene goes into the default vertex array
// object, not into the one the last mesh draw left bound.
TEST_F(DrawPath, IndexUploadsBetweenDrawsLeaveTheMeshAlone) {
  const fmx::TVertexBuffer quad = MakeQuad(0);
  const TImage plain = Render([&] { Draw(quad); });
  rtl::TOwned<TMeshBufferObject> mesh = MeshOf(quad);
  rtl::TOwned<TMeshBufferObject> other(rtl::Create<TMeshBufferObject>());
  const std::uint16_t oneTriangle[6] = {0, 1, 2, 0, 1, 2};
  const TImage image = Render([&] {
    Draw(quad, mesh.get());
    other->PushData(TMeshBufferComponent::Indices, oneTriangle, sizeof(oneTriangle));
    FContext->ClearEx({TRenderTarget::Color_0}, fmx::claBlack, 1.0f, 0);
    UseProgram();
    Draw(quad, mesh.get());
  });
  EXPECT_EQ(image, plain);
}

// Behind a scene the default vertex array object is bound again, with no element buffer
// and no attribute enabled, as a draw of the context always left it.
TEST_F(DrawPath, ASceneLeavesTheDefaultVertexArrays) {
  const fmx::TVertexBuffer quad = MakeQuad(0);
  rtl::TOwned<TMeshBufferObject> mesh = MeshOf(quad);
  Render([&] {
    Draw(quad, mesh.get());
    Draw(quad);
    Draw(quad, mesh.get());
  });
  EXPECT_EQ(GLInteger(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_EQ(GLInteger(GL_ELEMENT_ARRAY_BUFFER_BINDING), 0);
  EXPECT_EQ(GLInteger(GL_ARRAY_BUFFER_BINDING), 0);
  for (GLuint location = 0; location < 16; ++location) {
    GLint enabled = -1;
    glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0) << location;
  }
}

// --- Instances -------------------------------------------------------------------------------

namespace {

// Where an instance matrix puts the small quad, and the pixel (rows top-down) at its centre.
struct TSpot {
  float X, Y;
  int PixelX() const { return static_cast<int>((X + 1) / 2 * Size); }
  int PixelY() const { return static_cast<int>((1 - Y) / 2 * Size); }
};
constexpr TSpot UpperLeft{-0.5f, 0.5f}, LowerRight{0.5f, -0.5f}, UpperRight{0.5f, 0.5f}, LowerLeft{-0.5f, -0.5f},
    Centre{0, 0};
constexpr TSpot Spots[] = {UpperLeft, LowerRight, UpperRight, LowerLeft, Centre};

class DrawPathInstances : public DrawPath {
 protected:
  void SetUp() override {
    DrawPath::SetUp();
    if (!FInstancedVS) {
      FInstancedVS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::VertexShader, "DrawPathTest.InstancedVS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL,
                                             std::string("#version 430\n"
                                                         "in vec3 a_Position;\n"
                                                         "in mat4 a_ModelMatrix;\n"
                                                         "void main() { gl_Position = a_ModelMatrix * vec4(a_Position, 1.0); }\n"),
                                             {})}));
      FInstancedPS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::PixelShader, "DrawPathTest.InstancedPS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL,
                                             std::string("#version 430\n"
                                                         "out vec4 o_Color;\n"
                                                         "void main() { o_Color = vec4(0.0, 1.0, 0.0, 1.0); }\n"),
                                             {})}));
    }
    // A draw without instances reads the matrix from the current attribute values: the
    // identity, so it lands in the centre.
    for (GLuint column = 0; column < 4; ++column)
      glVertexAttrib4f(12 + column, column == 0, column == 1, column == 2, column == 3);
  }
  void TearDown() override {
    for (GLuint column = 0; column < 4; ++column) glVertexAttrib4f(12 + column, 0, 0, 0, 1);
    DrawPath::TearDown();
  }
  static void TearDownTestSuite() {
    if (FInstancedVS) TNorvaleContext::RemoveProgram(FInstancedVS.get(), FInstancedPS.get());
    FInstancedVS.reset();
    FInstancedPS.reset();
    DrawPath::TearDownTestSuite();
  }

  // The small quad drawn once per spot of AInstances (none: one draw without instances),
  // from client memory or from AMesh.
  void DrawAt(TNorvaleContext* AContext, const std::vector<TSpot>& AInstances, TMeshBufferObject* AMesh) {
    AContext->SetShaders(FInstancedVS.get(), FInstancedPS.get());
    std::vector<fmx::TMatrix3D> matrices;
    for (const TSpot& spot : AInstances) matrices.push_back(fmx::TMatrix3D::CreateTranslation({spot.X, spot.Y, 0}));
    if (!matrices.empty()) AContext->SetInstances(static_cast<Integer>(matrices.size()), matrices.data());
    AContext->SetCurrentCache(AMesh);
    AContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FQuad.Buffer(), FIndices.Buffer(), FQuad.VertexDeclarations(),
                             FQuad.VertexSize(), FQuad.Length(), FIndices.IndexSize(), FIndices.Length());
  }
  void DrawAt(const std::vector<TSpot>& AInstances, TMeshBufferObject* AMesh = nullptr) {
    DrawAt(FContext.get(), AInstances, AMesh);
  }

  // Green exactly at the spots of AExpected, black at the others.
  static void ExpectSpots(const TImage& AImage, const std::vector<TSpot>& AExpected) {
    for (const TSpot& spot : Spots) {
      bool lit = false;
      for (const TSpot& e : AExpected) lit = lit || (e.X == spot.X && e.Y == spot.Y);
      EXPECT_EQ(AImage[static_cast<std::size_t>(spot.PixelY() * Size + spot.PixelX())], lit ? 0xFF00FF00u : 0xFF000000u)
          << "at " << spot.X << "," << spot.Y;
    }
  }

  static fmx::TVertexBuffer SmallQuad() {
    fmx::TVertexBuffer quad({TVertexFormat::Vertex}, 4);
    const float xs[4] = {-0.2f, 0.2f, 0.2f, -0.2f}, ys[4] = {-0.2f, -0.2f, 0.2f, 0.2f};
    for (int i = 0; i < 4; ++i) quad.SetVertices(i, fmx::TPoint3D::Create(xs[i], ys[i], 0));
    return quad;
  }

  static GLint AttribInteger(GLuint ALocation, GLenum AName) {
    GLint value = -1;
    glGetVertexAttribiv(ALocation, AName, &value);
    return value;
  }

  fmx::TVertexBuffer FQuad = SmallQuad();
  static inline rtl::TOwned<fmx::TContextShader> FInstancedVS;
  static inline rtl::TOwned<fmx::TContextShader> FInstancedPS;
};

}  // namespace

// Draws with and without instances in a row, from client memory and from mesh buffers: each
// draw reads the instances it was given, and a draw without instances none.
TEST_F(DrawPathInstances, EachDrawReadsItsOwnInstances) {
  enum TSource { Client, Mesh, OtherMesh };
  struct TStep {
    TSource Source;
    std::vector<TSpot> Instances;  // none: a draw without instances
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<TSpot> Expected;
  };
  const TCase cases[] = {
      {"instanced twice from client memory",
       {{Client, {UpperLeft, LowerRight}}, {Client, {UpperRight, LowerLeft}}},
       {UpperLeft, LowerRight, UpperRight, LowerLeft}},
      {"instanced, then without instances, from client memory",
       {{Client, {UpperLeft, LowerRight}}, {Client, {}}},
       {UpperLeft, LowerRight, Centre}},
      {"instanced, then without instances, from one mesh",
       {{Mesh, {UpperLeft, LowerRight}}, {Mesh, {}}},
       {UpperLeft, LowerRight, Centre}},
      {"without instances, then instanced, from one mesh", {{Mesh, {}}, {Mesh, {UpperRight}}}, {Centre, UpperRight}},
      {"a mesh, client memory and another mesh in turn",
       {{Mesh, {UpperLeft}}, {Client, {LowerRight}}, {OtherMesh, {UpperRight}}, {Mesh, {LowerLeft}}, {Client, {}}},
       {UpperLeft, LowerRight, UpperRight, LowerLeft, Centre}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<TMeshBufferObject> mesh = MeshOf(FQuad), other = MeshOf(FQuad);
    const TImage image = Render([&] {
      for (const TStep& step : c.Steps)
        DrawAt(step.Instances, step.Source == Client ? nullptr : step.Source == Mesh ? mesh.get() : other.get());
    });
    ExpectSpots(image, c.Expected);
    EXPECT_EQ(FContext->InstanceCount(), 0);
  }
}

// Between instanced draws the instance attributes stay set up; behind the scene they are off
// again, their divisors back at 0.
TEST_F(DrawPathInstances, InstanceAttributesStayUpUntilTheSceneEnds) {
  GLint enabled = -1, divisor = -1;
  const TImage image = Render([&] {
    DrawAt({UpperLeft});
    enabled = AttribInteger(12, GL_VERTEX_ATTRIB_ARRAY_ENABLED);
    divisor = AttribInteger(15, GL_VERTEX_ATTRIB_ARRAY_DIVISOR);
    DrawAt({LowerRight});
  });
  ExpectSpots(image, {UpperLeft, LowerRight});
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(divisor, 1);
  EXPECT_EQ(GLInteger(GL_VERTEX_ARRAY_BINDING), 0);
  EXPECT_EQ(GLInteger(GL_ARRAY_BUFFER_BINDING), 0);
  for (GLuint location = 12; location < 16; ++location) {
    EXPECT_EQ(AttribInteger(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED), 0) << location;
    EXPECT_EQ(AttribInteger(location, GL_VERTEX_ATTRIB_ARRAY_DIVISOR), 0) << location;
  }
}

// Code of its own that changed the default vertex array object says so; the next instanced
// draw sets the instance attributes up again.
TEST_F(DrawPathInstances, ForgottenBindingsSetTheInstanceAttributesUpAgain) {
  const TImage image = Render([&] {
    DrawAt({UpperLeft});
    glBindVertexArray(0);
    for (GLuint location = 12; location < 16; ++location) {
      glVertexAttribDivisor(location, 0);
      glDisableVertexAttribArray(location);
    }
    TNorvaleContextOpenGLES::ForgetGLBindings();
    DrawAt({LowerRight});
  });
  ExpectSpots(image, {UpperLeft, LowerRight});
}

// A mesh drawn with the instances of a context that is gone, then with those of another
// context, reads the new context's instances.
TEST_F(DrawPathInstances, AMeshFollowsTheInstancesOfAnotherContext) {
  rtl::TOwned<TMeshBufferObject> mesh = MeshOf(FQuad);
  Render([&] { DrawAt({UpperLeft}, mesh.get()); });
  FContext.reset();
  FContext.reset(static_cast<TNorvaleContext*>(
      fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  const TImage image = Render([&] { DrawAt({LowerRight}, mesh.get()); });
  ExpectSpots(image, {LowerRight});
}

// --- Frame buffers ---------------------------------------------------------------------------

namespace {

// A frame buffer that counts its completeness checks.
class TCountingFrameBuffer : public TOpenGLFrameBufferObject {
 public:
  using TOpenGLFrameBufferObject::TOpenGLFrameBufferObject;
  bool CheckStatus() override {
    ++Checks;
    return TOpenGLFrameBufferObject::CheckStatus();
  }
  int Checks = 0;
};

rtl::TOwned<fmx::TTexture> RenderTexture(Integer AWidth = Size, Integer AHeight = Size) {
  rtl::TOwned<fmx::TTexture> texture(rtl::Create<fmx::TTexture>());
  texture->SetSize(AWidth, AHeight);
  texture->SetStyle({fmx::TTextureStyle::RenderTarget});
  texture->Initialize();
  return texture;
}

}  // namespace

// Prepare and Clear check the completeness of a frame buffer bound on its context's stack
// once; every attach, detach, resize and texture release makes them check again.
TEST_F(DrawPath, FrameBufferCompletenessIsRememberedUntilAttachmentsChange) {
  const TRenderTargets first{TRenderTarget::Color_0};
  struct TCase {
    const char* Name;
    std::function<void(TCountingFrameBuffer&)> Change;
  };
  rtl::TOwned<fmx::TTexture> spare = RenderTexture();
  rtl::TOwned<fmx::TTexture> released = RenderTexture(8, 8);
  const TCase cases[] = {
      {"attach", [&](TCountingFrameBuffer& AFBO) { AFBO.AttachTexture(FContext.get(), spare.get(), TRenderTarget::Color_1); }},
      {"detach", [&](TCountingFrameBuffer& AFBO) { AFBO.DetachTexture(AFBO.GetTextureByRenderTarget(TRenderTarget::Color_0)); }},
      {"resize", [&](TCountingFrameBuffer& AFBO) { AFBO.Resize(Size, Size); }},
      {"depth buffer", [&](TCountingFrameBuffer& AFBO) { AFBO.CreateDepthBuffer(Size, Size); }},
      {"texture release", [&](TCountingFrameBuffer&) { released->Finalize(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rtl::TOwned<fmx::TTexture> texture = RenderTexture();
    rtl::TOwned<TCountingFrameBuffer> fbo(
        rtl::Create<TCountingFrameBuffer>(static_cast<fmx::TContext3D*>(FContext.get()), false, fmx::TMultisample::None));
    fbo->AttachTexture(FContext.get(), texture.get(), TRenderTarget::Color_0);
    fbo->Bind(FContext.get());
    fbo->Checks = 0;
    fbo->Prepare(first);
    fbo->Clear(first, fmx::TAlphaColorF::Create(0, 0, 0, 1), 1.0f, 0, false);
    fbo->Prepare(first);
    EXPECT_EQ(fbo->Checks, 1) << "found complete once";
    c.Change(*fbo);
    fbo->Checks = 0;
    fbo->Prepare(first);
    EXPECT_EQ(fbo->Checks, 1) << "checked again";
    fbo->Unbind(FContext.get());
    EXPECT_EQ(FContext->FBOStackDepth(), 0);
  }
  // Bound outside a context's stack, every call checks the frame buffer that is bound.
  rtl::TOwned<fmx::TTexture> texture = RenderTexture();
  rtl::TOwned<TCountingFrameBuffer> loose(
      rtl::Create<TCountingFrameBuffer>(static_cast<fmx::TContext3D*>(nullptr), false, fmx::TMultisample::None));
  loose->AttachTexture(nullptr, texture.get(), TRenderTarget::Color_0);
  loose->Bind(nullptr);
  loose->Checks = 0;
  loose->Prepare(first);
  loose->Prepare(first);
  EXPECT_EQ(loose->Checks, 2);
  loose->Unbind(nullptr);
}

// A texture released while its frame buffer is bound leaves the attachment point empty:
// the next Prepare reports it as before.
TEST_F(DrawPath, AReleasedTextureIsReportedByTheNextPrepare) {
  rtl::TOwned<fmx::TTexture> texture = RenderTexture();
  rtl::TOwned<TFrameBufferObject> fbo(CreateFrameBufferObject(FContext.get(), false, fmx::TMultisample::None));
  fbo->AttachTexture(FContext.get(), texture.get(), TRenderTarget::Color_0);
  fbo->Bind(FContext.get());
  EXPECT_NO_THROW(fbo->Prepare({TRenderTarget::Color_0}));
  texture->Finalize();
  EXPECT_EQ(MessageOf([&] { fbo->Prepare({TRenderTarget::Color_0}); }),
            "error #36055: failed to use framebuffer-object #" + std::to_string(fbo->Handle()) +
                "\r\nNot all attached images have the same width and height.");
  fbo->Unbind(FContext.get());
  fbo->Reset();
}

// The draw buffers a forced clear narrowed are widened again by the next Prepare.
TEST_F(DrawPath, PrepareRestoresDrawBuffersAForcedClearNarrowed) {
  rtl::TOwned<fmx::TTexture> first = RenderTexture(), second = RenderTexture();
  rtl::TOwned<TFrameBufferObject> fbo(CreateFrameBufferObject(FContext.get(), false, fmx::TMultisample::None));
  fbo->AttachTexture(FContext.get(), first.get(), TRenderTarget::Color_0);
  fbo->AttachTexture(FContext.get(), second.get(), TRenderTarget::Color_1);
  fbo->Bind(FContext.get());
  const TRenderTargets both{TRenderTarget::Color_0, TRenderTarget::Color_1};
  fbo->Prepare(both);
  fbo->Clear(TRenderTarget::Color_1, fmx::TAlphaColorF::Create(0, 1, 0, 1), 1.0f, 0, true);
  EXPECT_EQ(GLInteger(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT1);
  fbo->Prepare(both);
  EXPECT_EQ(GLInteger(GL_DRAW_BUFFER0), GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(GLInteger(GL_DRAW_BUFFER1), GL_COLOR_ATTACHMENT1);
  fbo->Unbind(FContext.get());
}

// A frame buffer bound again inside its own scope stays bound when the inner scope ends.
TEST_F(DrawPath, NestedScopesOfOneFrameBuffer) {
  rtl::TOwned<fmx::TTexture> texture = RenderTexture();
  rtl::TOwned<TFrameBufferObject> fbo(CreateFrameBufferObject(FContext.get(), false, fmx::TMultisample::None));
  fbo->AttachTexture(FContext.get(), texture.get(), TRenderTarget::Color_0);
  fbo->Bind(FContext.get());
  fbo->Bind(FContext.get());
  fbo->Unbind(FContext.get());
  EXPECT_EQ(GLInteger(GL_FRAMEBUFFER_BINDING), static_cast<GLint>(fbo->Handle()));
  EXPECT_EQ(FContext->FBOStackDepth(), 1);
  fbo->Unbind(FContext.get());
  EXPECT_EQ(GLInteger(GL_FRAMEBUFFER_BINDING), 0);
}

// --- Viewport --------------------------------------------------------------------------------

// The viewport is remembered as the context sets it; after code of its own set one, the
// context is told to forget and reads it from GL again.
TEST_F(DrawPath, TheViewportIsRememberedUntilForgotten) {
  FContext->SetContextSize(3, 4, 20, 30);
  TNorvaleContextSize viewport{};
  FContext->GetContextSize(viewport);
  EXPECT_EQ(viewport, (TNorvaleContextSize{3, 4, 20, 30}));
  TNorvaleContextSize actual{};
  glGetIntegerv(GL_VIEWPORT, actual.data());
  EXPECT_EQ(actual, viewport);
  glViewport(1, 2, 10, 12);
  TNorvaleContextOpenGLES::ForgetGLBindings();
  FContext->GetContextSize(viewport);
  EXPECT_EQ(viewport, (TNorvaleContextSize{1, 2, 10, 12}));
}
