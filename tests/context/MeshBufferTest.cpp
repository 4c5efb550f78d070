// Mesh buffer objects and drawing from mesh buffers on the engine context (checked against the same mesh drawn from client memory).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GLEnvironment.h"
#include "Norvale.Context.GLES.h"
#include "Norvale.Context.h"
#include "Norvale.Context.Buffers.h"
#include "fmx/Context3D.h"
#include "fmx/MeshData.h"
#include "rtl/Exceptions.h"
#include "rtl/Threads.h"
#include "common/TestSupport.h"

using namespace Norvale;
using fmx::TVertexFormat;
using rtl::Byte;
using rtl::TBytes;

using nvtest::MessageOf;

namespace {

using C = TMeshBufferComponent;

// Copies the stream's whole memory from offset zero, whatever its Position. A null memory pointer,
// as in an empty stream, gives empty bytes.
TBytes BytesOf(rtl::TMemoryStream& AStream) {
  const auto* p = AStream.Memory();
  return p ? TBytes(p, p + AStream.Size()) : TBytes();
}

}  // namespace

// --- Mesh buffer objects -----------------------------------------------------------------------

namespace {

// A stream that reports its destruction.
class TTrackedStream : public rtl::TMemoryStream {
 public:
  explicit TTrackedStream(bool* AFreed) : FFreed(AFreed) {}
  // Sets the caller's flag, so a test can see when the mesh buffer frees a stream it owns. The
  // flag must outlive the stream.
  ~TTrackedStream() override { *FFreed = true; }

 private:
  bool* FFreed;
};

// Whether another thread can take the object's monitor at once (it is not left held).
bool Unlocked(const void* AObject) {
  std::atomic<bool> got{false};
  // The try runs on a separate thread that is joined before returning. If it succeeds, the monitor
  // is released at once, so the probe leaves no hold behind.
  std::thread probe([&] {
    if (rtl::TMonitor::TryEnter(AObject)) {
      got = true;
      rtl::TMonitor::Exit(AObject);
    }
  });
  probe.join();
  return got;
}

// The bytes of a GPU buffer.
TBytes BufferContents(TBufferObject* ABuffer) {
  // Bind returns the buffer's byte size, which sizes the readback. The GL target is picked to
  // match where Bind placed the buffer.
  const rtl::NativeInt size = ABuffer->Bind();
  TBytes bytes(static_cast<std::size_t>(size));
  const GLenum target = ABuffer->Target() == TBufferBindingTarget::ElementArray ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
  // A zero-size buffer skips the GL read and gives empty bytes.
  if (size > 0) glGetBufferSubData(target, 0, size, bytes.data());
  // Unbinding afterwards matters: a buffer left bound makes the next PushData fail with "already
  // bound".
  ABuffer->Unbind();
  return bytes;
}

class MeshBuffer : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but GoogleTest still calls TearDown.
  void SetUp() override { NV_REQUIRE_GL(); }
  // Components made and freed without data (never bound) must leave no GL error pending
  // for the next, unrelated call.
  void TearDown() override {
    // TearDown runs even when SetUp failed, so glGetError is only asked when a context exists.
    if (nvtest::GLAvailable()) {
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
  }
};

}  // namespace

// Components are made lazily by GetComponent and then kept. Indices use the element array target
// and the rest use the array target. All are static-draw, have no context and have a real GL
// handle.
TEST_F(MeshBuffer, ComponentsAreMadeOnFirstUse) {
  rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
  EXPECT_EQ(mesh->Kind(), TNorvalePrimitivesKind::Triangles);
  EXPECT_EQ(mesh->LineWidth(), 1.0f);
  EXPECT_FALSE(mesh->IsStaticBufferAvailable());
  EXPECT_FALSE(mesh->ComponentAvailable(C::Normal));
  TBufferObject* normal = mesh->GetComponent(C::Normal);
  EXPECT_TRUE(mesh->ComponentAvailable(C::Normal));
  EXPECT_EQ(mesh->Components(C::Normal), normal) << "kept, not made again";
  struct TCase {
    C Component;
    TBufferBindingTarget Target;
  };
  for (const TCase c : {TCase{C::Indices, TBufferBindingTarget::ElementArray}, TCase{C::TexCoord0, TBufferBindingTarget::Array},
                        TCase{C::All, TBufferBindingTarget::Array}}) {
    TBufferObject* buffer = mesh->GetComponent(c.Component);
    EXPECT_EQ(buffer->Target(), c.Target);
    EXPECT_EQ(buffer->Usage(), TBufferUsage::StaticDraw);
    EXPECT_EQ(buffer->Context(), nullptr);
    EXPECT_NE(buffer->Handle(), 0u);
  }
  // A component value that GetComponent rejects throws out-of-range instead of making a buffer.
  EXPECT_THROW(mesh->GetComponent(static_cast<C>(18)), rtl::EArgumentOutOfRangeException);
}

TEST_F(MeshBuffer, PushDataByComponent) {
  rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
  fmx::TVertexBuffer vertices({TVertexFormat::Vertex, TVertexFormat::Normal, TVertexFormat::TexCoord0}, 4);
  for (int i = 0; i < 4; ++i) {
    vertices.SetVertices(i, fmx::TPoint3D::Create(float(i), 1, 2));
    vertices.SetNormals(i, fmx::TPoint3D::Create(0, 0, float(-i)));
    vertices.SetTexCoord0(i, fmx::TPointF::Create(0.5f, float(i)));
  }
  // Vertex and All go up as the interleaved memory; the others as their tight component.
  for (const C component : {C::Vertex, C::All}) {
    mesh->PushData(component, &vertices);
    EXPECT_EQ(BufferContents(mesh->GetComponent(component)), TBytes(vertices.Buffer(), vertices.Buffer() + vertices.Size()));
  }
  mesh->PushData(C::Normal, &vertices);
  EXPECT_EQ(BufferContents(mesh->GetComponent(C::Normal)),
            BytesOf(*TAnimationFrameCompression::GetSourceStream(TVertexFormat::Normal, &vertices)));
  mesh->PushData(C::TexCoord0, &vertices);
  // TexCoord0 goes up tight: 4 vertices × 2 floats × 4 bytes = 32 bytes.
  EXPECT_EQ(mesh->GetComponent(C::TexCoord0)->Size(), 32);

  mesh->PushData(C::Tangent, static_cast<const fmx::TVertexBuffer*>(nullptr));
  EXPECT_FALSE(mesh->ComponentAvailable(C::Tangent)) << "a nil buffer does nothing";
  // The Indices component refuses a vertex buffer. Indices come as raw bytes with a size, here 6
  // uint16 values = 12 bytes.
  EXPECT_EQ(MessageOf([&] { mesh->PushData(C::Indices, &vertices); }), "failed to push index data to mesh buffer object");
  const std::uint16_t indices[] = {0, 1, 2, 2, 3, 0};
  mesh->PushData(C::Indices, indices, sizeof(indices));
  EXPECT_EQ(BufferContents(mesh->GetComponent(C::Indices)),
            TBytes(reinterpret_cast<const Byte*>(indices), reinterpret_cast<const Byte*>(indices) + sizeof(indices)));

  // A component buffer bound elsewhere: the push fails and leaves the object unlocked.
  TBufferObject* normal = mesh->GetComponent(C::Normal);
  // Binding the normal buffer by hand makes the push's own bind of the same buffer fail.
  normal->Bind();
  EXPECT_EQ(MessageOf([&] { mesh->PushData(C::Normal, &vertices); }), "failed to bind - buffer object already bound");
  normal->Unbind();
  // The mesh's monitor must be released even though the push threw.
  EXPECT_TRUE(Unlocked(mesh.get()));
}

TEST_F(MeshBuffer, CompressedComponentsDecompressToTheSameBytes) {
  rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
  fmx::TVertexBuffer vertices({TVertexFormat::Vertex, TVertexFormat::Color0}, 500);
  for (int i = 0; i < 500; ++i) {
    // Positions repeat in a pattern: x cycles 0 to 6 and y is i / 7, so vertex 15 sits at (1, 2,
    // 0.25). The colour's low bits carry the index, so no two colours match.
    vertices.SetVertices(i, fmx::TPoint3D::Create(float(i % 7), float(i / 7), 0.25f));
    vertices.SetColor0(i, fmx::TAlphaColor(0xFF000000u | std::uint32_t(i)));
  }
  EXPECT_FALSE(mesh->IsCompressed(C::Vertex));
  // Decompressing a component that has no stream throws instead of returning an empty result.
  EXPECT_EQ(MessageOf([&] { mesh->Decompress(C::Vertex); }), "failed to decompress LZ4 data - component not compressed");
  // The per-component form holds only the tight positions. The next line stores the whole
  // interleaved block under All.
  mesh->SetCompressed(C::Vertex, TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &vertices));
  mesh->SetCompressed(C::All, TAnimationFrameCompression::Compress(vertices.Buffer(), vertices.Size()));
  EXPECT_TRUE(mesh->IsCompressed(C::Vertex));
  mesh->Compressed(C::Vertex)->SetPosition(17);  // read from the start whatever the position
  // Decompress gives back a new stream rewound to position 0.
  const auto positions = mesh->Decompress(C::Vertex);
  EXPECT_EQ(positions->Position(), 0);
  EXPECT_EQ(BytesOf(*positions), BytesOf(*TAnimationFrameCompression::GetSourceStream(TVertexFormat::Vertex, &vertices)));
  EXPECT_EQ(BytesOf(*mesh->Decompress(C::All)), TBytes(vertices.Buffer(), vertices.Buffer() + vertices.Size()));
  EXPECT_FALSE(mesh->ComponentAvailable(C::Vertex)) << "decompression makes no GPU buffer";

  // A damaged frame: the decoder's reason, and the monitor is free again.
  mesh->SetCompressed(C::Normal, rtl::TOwned<rtl::TStream>(rtl::Create<rtl::TBytesStream>(TBytes{4, 3, 2, 1, 0, 0, 0})));
  // The decoder's own error name is passed through into the exception message.
  EXPECT_EQ(MessageOf([&] { mesh->Decompress(C::Normal); }), "failed to decompress LZ4 data: ERROR_frameType_unknown");
  EXPECT_TRUE(Unlocked(mesh.get()));
}

// SetCompressed takes ownership. Replacing a stream frees the old one, and setting nullptr frees
// the current one and clears the component.
TEST_F(MeshBuffer, ReplacingACompressedStreamFreesTheOldOne) {
  rtl::TOwned<TMeshBufferObject> mesh(rtl::Create<TMeshBufferObject>());
  bool firstFreed = false, secondFreed = false;
  mesh->SetCompressed(C::Normal, rtl::TOwned<rtl::TStream>(rtl::Create<TTrackedStream>(&firstFreed)));
  rtl::TStream* second = rtl::Create<TTrackedStream>(&secondFreed);
  mesh->SetCompressed(C::Normal, rtl::TOwned<rtl::TStream>(second));
  EXPECT_TRUE(firstFreed);
  EXPECT_EQ(mesh->Compressed(C::Normal), second);
  // Handing in the pointer the mesh already holds must not free it, or the mesh would keep a dead
  // stream.
  mesh->SetCompressed(C::Normal, rtl::TOwned<rtl::TStream>(second));  // the same stream again: kept
  EXPECT_FALSE(secondFreed);
  mesh->SetCompressed(C::Normal, nullptr);
  EXPECT_TRUE(secondFreed);
  EXPECT_FALSE(mesh->IsCompressed(C::Normal));
}

// Without a static buffer, each of the four static bind and unbind calls throws, and each must
// still unlock the mesh.
TEST_F(MeshBuffer, StaticBufferBindings) {
  rtl::TOwned<TMeshBufferObject> lone(rtl::Create<TMeshBufferObject>());
  struct TCase {
    std::function<void()> Call;
    const char* Message;
  };
  const TCase cases[] = {
      {[&] { lone->BindStaticVertices(); }, "failed to bind vertices - static buffer not assigned"},
      {[&] { lone->UnbindStaticVertices(); }, "failed to unbind vertices - static buffer not assigned"},
      {[&] { lone->BindStaticIndices(); }, "failed to bind indices - static buffer not assigned"},
      {[&] { lone->UnbindStaticIndices(); }, "failed to unbind indices - static buffer not assigned"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageOf(c.Call), c.Message);
    EXPECT_TRUE(Unlocked(lone.get())) << c.Message;
  }

  rtl::TOwned<TMeshBufferObject> shared(rtl::Create<TMeshBufferObject>());
  const float data[6] = {1, 2, 3, 4, 5, 6};
  shared->PushData(C::All, data, sizeof(data));
  // The constructor argument makes shared the frame's static buffer.
  rtl::TOwned<TMeshBufferObject> frame(rtl::Create<TMeshBufferObject>(shared.get()));
  EXPECT_TRUE(frame->IsStaticBufferAvailable());
  // BindStaticVertices binds the static mesh's All component and returns its size: 6 floats × 4 =
  // 24 bytes.
  EXPECT_EQ(frame->BindStaticVertices(), static_cast<rtl::NativeInt>(sizeof(data)));
  EXPECT_TRUE(shared->GetComponent(C::All)->Binded());
  frame->UnbindStaticVertices();
  // The static mesh has no Indices component yet, so binding makes an empty one of size 0.
  EXPECT_EQ(frame->BindStaticIndices(), 0) << "the static index buffer is made on first use";
  frame->UnbindStaticIndices();
  EXPECT_FALSE(frame->ComponentAvailable(C::All)) << "the frame's own buffers stay untouched";
}

// AssignBufferObject copies kind, line width, static buffer, components and compressed streams as
// pointers. ClearAssignedBufferObject drops them, and only the owner frees them.
TEST_F(MeshBuffer, BorrowedBuffersStayWithTheirOwner) {
  rtl::TOwned<TMeshBufferObject> owner(rtl::Create<TMeshBufferObject>());
  rtl::TOwned<TMeshBufferObject> other(rtl::Create<TMeshBufferObject>());
  owner->SetKind(TNorvalePrimitivesKind::LineStrip);
  owner->SetLineWidth(3.0f);
  owner->SetStaticBuffer(other.get());
  const std::uint32_t data[3] = {1, 2, 3};
  owner->PushData(C::Normal, data, sizeof(data));
  bool streamFreed = false;
  owner->SetCompressed(C::Vertex, rtl::TOwned<rtl::TStream>(rtl::Create<TTrackedStream>(&streamFreed)));
  TBufferObject* normal = owner->GetComponent(C::Normal);
  // The handle is kept so glIsBuffer can later show whether the GL buffer was deleted.
  const GLuint handle = normal->Handle();

  // A raw pointer is used so the borrower is freed at a chosen point, after clearing and before
  // the owner's checks.
  auto* borrower = rtl::Create<TMeshBufferObject>();
  borrower->AssignBufferObject(owner.get());
  EXPECT_EQ(borrower->Kind(), TNorvalePrimitivesKind::LineStrip);
  EXPECT_EQ(borrower->LineWidth(), 3.0f);
  EXPECT_EQ(borrower->StaticBuffer(), other.get());
  EXPECT_EQ(borrower->GetComponent(C::Normal), normal) << "shared, not copied";
  EXPECT_EQ(borrower->Compressed(C::Vertex), owner->Compressed(C::Vertex));
  borrower->ClearAssignedBufferObject();
  EXPECT_FALSE(borrower->ComponentAvailable(C::Normal));
  EXPECT_FALSE(borrower->IsStaticBufferAvailable());
  borrower->Free();

  EXPECT_FALSE(streamFreed);
  EXPECT_EQ(owner->GetComponent(C::Normal), normal);
  EXPECT_TRUE(glIsBuffer(handle));
  EXPECT_EQ(BufferContents(normal).size(), sizeof(data));
  // A null source throws instead of clearing the mesh.
  EXPECT_THROW(owner->AssignBufferObject(nullptr), rtl::EArgumentNilException);
  owner.reset();
  // Resetting the owner frees the compressed stream and deletes the GL buffer that the borrower
  // had shared.
  EXPECT_TRUE(streamFreed);
  EXPECT_FALSE(glIsBuffer(handle));
}

// --- Drawing from mesh buffers -----------------------------------------------------------------

namespace {

// Side of the square render target in pixels: 48 × 48 = 2304 pixels are read back.
constexpr int Size = 48;

// No transform is applied: the quad's coordinates are clip-space positions, and colours pass
// straight through to the pixel.
const char* const VertexSource =
    "#version 430\n"
    "in vec3 a_Position;\n"
    "in vec4 a_Color;\n"
    "out vec4 v_Color;\n"
    "void main() { v_Color = a_Color; gl_Position = vec4(a_Position, 1.0); }\n";
const char* const PixelSource =
    "#version 430\n"
    "in vec4 v_Color;\n"
    "out vec4 o_Color;\n"
    "void main() { o_Color = v_Color; }\n";

using TImage = std::vector<std::uint32_t>;

// A quad of four differently coloured corners (so a vertex or colour out of place shows).
fmx::TVertexBuffer MakeQuad(float AShiftX) {
  fmx::TVertexBuffer quad({TVertexFormat::Vertex, TVertexFormat::Color0}, 4);
  // The corners run counter-clockwise, and each is offset differently. The area is 1.2 of the 4
  // units of clip space, about 30% or 691 pixels, which is above the quarter (576) checked later.
  const float xs[4] = {-0.6f, 0.5f, 0.6f, -0.5f}, ys[4] = {-0.6f, -0.5f, 0.6f, 0.5f};
  const fmx::TAlphaColor colours[4] = {fmx::claRed, fmx::claLime, fmx::claBlue, fmx::claWhite};
  for (int i = 0; i < 4; ++i) {
    // AShiftX moves every x alike. A shift of 0.3 gives a visibly different image.
    quad.SetVertices(i, fmx::TPoint3D::Create(xs[i] + AShiftX, ys[i], 0));
    quad.SetColor0(i, colours[i]);
  }
  return quad;
}

class MeshBufferDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    NV_REQUIRE_GL();
    // The texture must be sized and marked as a render target before a context is made from it.
    FTexture.SetSize(Size, Size);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
    // Two triangles, 0-1-2 and 2-3-0, cover the quad.
    for (int i = 0; i < 6; ++i) FIndices.SetIndices(i, std::array{0, 1, 2, 2, 3, 0}[static_cast<std::size_t>(i)]);
    // The static mesh buffer holds the whole vertices and the indices; it is its own static buffer.
    FStatic.reset(rtl::Create<TMeshBufferObject>());
    // Being its own static buffer means BindStatic* uses this mesh's own All and Indices
    // components.
    FStatic->SetStaticBuffer(FStatic.get());
    FStatic->PushData(C::All, &FQuad);
    FStatic->PushData(C::Indices, FIndices.Buffer(), FIndices.Size());
    // The draw counters are static. Resetting them here lets each test expect exact counts such as
    // 1 and 2.
    TNorvaleContext::ResetDrawCallDiagnostics();
  }
  void TearDown() override {
    // Mesh buffers go before the context. The texture is declared first, so it is destroyed last.
    FStatic.reset();
    FContext.reset();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }
  // The shaders are shared by all tests of the suite. They are removed from the context's program
  // store once, after the last test.
  static void TearDownTestSuite() {
    if (FVS) TNorvaleContext::RemoveProgram(FVS.get(), FPS.get());
    FVS.reset();
    FPS.reset();
  }

  // Clears, draws and reads back. With ACache the mesh comes from the mesh buffer; the client
  // memory handed along then holds zeros, so drawing it instead would leave the image empty.
  TImage Render(const fmx::TVertexBuffer& AVertices, TMeshBufferObject* ACache = nullptr,
                fmx::TPrimitivesKind AKind = fmx::TPrimitivesKind::Triangles) {
    {
      EXPECT_TRUE(FContext->BeginScene());
      // The guard ends the scene even when DrawPrimitives throws, so a failing Render leaves no
      // scene open.
      struct TEndScene {
        TNorvaleContext* Context;
        ~TEndScene() { Context->EndScene(); }
      } endScene{FContext.get()};
      FContext->ClearEx({TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::claBlack, 1.0f, 0);
      UseProgram();
      FContext->SetContextState(fmx::TContextState::csZTestOff);
      // Zero bytes the size of the real vertex data stand in for client memory when a cache is
      // used.
      const std::vector<Byte> zeros(static_cast<std::size_t>(AVertices.Size()), 0);
      const std::vector<Byte> noIndices(static_cast<std::size_t>(FIndices.Size()), 0);
      // The cache applies to the next batch only. The context clears it afterwards, as the check
      // below requires.
      FContext->SetCurrentCache(ACache);
      FContext->DrawPrimitives(AKind, ACache ? zeros.data() : AVertices.Buffer(), ACache ? noIndices.data() : FIndices.Buffer(),
                               AVertices.VertexDeclarations(), AVertices.VertexSize(), AVertices.Length(),
                               FIndices.IndexSize(), FIndices.Length());
      EXPECT_EQ(FContext->CurrentCache(), nullptr) << "a mesh buffer serves one batch";
    }
    // Reading back happens after EndScene has run.
    return ReadBack();
  }

  TImage ReadBack() {
    TImage image(Size * Size);
    // The row stride is Size × 4 = 192 bytes, and the rectangle covers the whole texture.
    FContext->CopyToBits(image.data(), Size * 4, fmx::TRect::Create(0, 0, Size, Size));
    return image;
  }

  void UseProgram() {
    // The first caller builds both shaders. Being static, they persist across tests.
    if (!FVS) {
      FVS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::VertexShader, "MeshBufferTest.VS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(VertexSource), {})}));
      FPS.reset(fmx::TContextShader::Create(
          fmx::TContextShaderKind::PixelShader, "MeshBufferTest.PS",
          {fmx::TContextShaderSource::Create(fmx::TContextShaderArch::GLSL, std::string(PixelSource), {})}));
    }
    FContext->SetShaders(FVS.get(), FPS.get());
  }

  // The draw's failure message (the context state cleaned up behind it).
  std::string DrawFailure(TMeshBufferObject* ACache) { return MessageOf([&] { Render(FQuad, ACache); }); }

  // Counts pixels with any non-zero colour channel, ignoring the top byte.
  static int Lit(const TImage& AImage) {
    return static_cast<int>(std::count_if(AImage.begin(), AImage.end(), [](std::uint32_t p) { return (p & 0xFFFFFFu) != 0; }));
  }

  fmx::TTexture FTexture;  // declared first: outlives the context
  rtl::TOwned<TNorvaleContext> FContext;
  fmx::TVertexBuffer FQuad = MakeQuad(0);
  fmx::TIndexBuffer FIndices{6};
  rtl::TOwned<TMeshBufferObject> FStatic;
  static inline rtl::TOwned<fmx::TContextShader> FVS;
  static inline rtl::TOwned<fmx::TContextShader> FPS;
};

}  // namespace

TEST_F(MeshBufferDraw, EverySourceGivesTheClientMemoryImage) {
  const TImage plain = Render(FQuad);
  ASSERT_GT(Lit(plain), Size * Size / 4) << "the quad is drawn";
  // One draw since the counters were reset in SetUp.
  EXPECT_EQ(TNorvaleContext::DrawCalls, 1);

  EXPECT_EQ(Render(FQuad, FStatic.get()), plain) << "static combined buffer";
  EXPECT_EQ(TNorvaleContext::DrawCalls, 2);
  // Two six-index draws give 12.
  EXPECT_EQ(TNorvaleContext::TotalIndexCount, 12);

  // Frames of a moved quad: positions from the frame, colours and indices from the static buffer.
  const fmx::TVertexBuffer moved = MakeQuad(0.3f);
  const TImage movedPlain = Render(moved);
  ASSERT_NE(movedPlain, plain);
  fmx::TVertexBuffer positions({TVertexFormat::Vertex}, 4);
  // Holds only the moved positions, tight: 4 × 3 floats.
  for (int i = 0; i < 4; ++i) positions.SetVertices(i, moved.Vertices(i));

  // Positions come from this frame's own buffer. Colours and indices come from FStatic.
  rtl::TOwned<TMeshBufferObject> gpuFrame(rtl::Create<TMeshBufferObject>(FStatic.get()));
  gpuFrame->PushData(C::Vertex, &positions);
  // The unshifted quad is passed in, yet the image must match the moved one, which shows that
  // positions came from the frame.
  EXPECT_EQ(Render(FQuad, gpuFrame.get()), movedPlain) << "position buffer";

  rtl::TOwned<TMeshBufferObject> packedFrame(rtl::Create<TMeshBufferObject>(FStatic.get()));
  packedFrame->SetCompressed(C::Vertex, TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &moved));
  EXPECT_EQ(Render(FQuad, packedFrame.get()), movedPlain) << "compressed positions";

  rtl::TOwned<TMeshBufferObject> wholeFrame(rtl::Create<TMeshBufferObject>(FStatic.get()));
  wholeFrame->SetCompressed(C::All, TAnimationFrameCompression::Compress(moved.Buffer(), moved.Size()));
  EXPECT_EQ(Render(FQuad, wholeFrame.get()), movedPlain) << "compressed combined vertices";

  // Nothing stays bound behind a draw.
  for (TMeshBufferObject* mesh : {FStatic.get(), gpuFrame.get()})
    for (const C component : {C::Vertex, C::All, C::Indices})
      if (mesh->ComponentAvailable(component)) {
        EXPECT_FALSE(mesh->GetComponent(component)->Binded());
      }
  // The raw GL bindings must also be back at zero after the draws.
  GLint arrayBuffer = -1, elementBuffer = -1;
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
  EXPECT_EQ(arrayBuffer, 0);
  EXPECT_EQ(elementBuffer, 0);
}

// The mesh buffer's kind overrides the kind passed to DrawPrimitives.
TEST_F(MeshBufferDraw, KindAndLineWidthComeFromTheMeshBuffer) {
  const TImage lines = Render(FQuad, nullptr, fmx::TPrimitivesKind::Lines);
  FStatic->SetKind(TNorvalePrimitivesKind::Lines);
  EXPECT_EQ(Render(FQuad, FStatic.get(), fmx::TPrimitivesKind::Triangles), lines) << "the caller's kind is not used";
  FStatic->SetLineWidth(4.0f);
  // Four-pixel lines must light more than twice the pixels of one-pixel lines.
  EXPECT_GT(Lit(Render(FQuad, FStatic.get())), Lit(lines) * 2);
  GLfloat width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(width, 1.0f) << "line width restored after GL_LINES";
}

TEST_F(MeshBufferDraw, InstancedDrawCountsFromTheMeshBuffer) {
  std::vector<fmx::TMatrix3D> matrices(3, fmx::TMatrix3D::Identity());
  ASSERT_TRUE(FContext->BeginScene());
  UseProgram();
  FContext->SetInstances(3, matrices.data());
  FContext->SetCurrentCache(FStatic.get());
  // 4 vertices, 2-byte indices, 6 indices.
  FContext->DrawPrimitives(fmx::TPrimitivesKind::Triangles, FQuad.Buffer(), FIndices.Buffer(), FQuad.VertexDeclarations(),
                           FQuad.VertexSize(), 4, 2, 6);
  FContext->EndScene();
  EXPECT_EQ(TNorvaleContext::DrawCalls, 1);
  EXPECT_EQ(TNorvaleContext::DrawInstances, 3);
  // 3 instances × 4 vertices = 12, and 3 × 6 indices = 18.
  EXPECT_EQ(TNorvaleContext::TotalVertexCount, 12);
  EXPECT_EQ(TNorvaleContext::TotalIndexCount, 18);
  // The instance count falls back to 0 after the draw.
  EXPECT_EQ(FContext->InstanceCount(), 0);
}

TEST_F(MeshBufferDraw, FailuresNameTheCauseAndReleaseEverything) {
  // Every failure is rethrown with this prefix naming the batch method.
  const std::string prefix = "Exception in TNorvaleContextOpenGLES.DoDrawPrimitivesBatch(): ";
  rtl::TOwned<TMeshBufferObject> empty(rtl::Create<TMeshBufferObject>(FStatic.get()));
  rtl::TOwned<TMeshBufferObject> noPositions(rtl::Create<TMeshBufferObject>(FStatic.get()));
  // A push of no bytes still makes an empty Vertex component, which the draw then rejects.
  noPositions->PushData(C::Vertex, nullptr, 0);
  rtl::TOwned<TMeshBufferObject> noStatic(rtl::Create<TMeshBufferObject>());
  noStatic->PushData(C::All, &FQuad);
  rtl::TOwned<TMeshBufferObject> shortFrame(rtl::Create<TMeshBufferObject>(FStatic.get()));
  // Three decompressed positions are fewer than the 4 vertices drawn.
  fmx::TVertexBuffer three({TVertexFormat::Vertex}, 3);
  shortFrame->SetCompressed(C::Vertex, TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &three));
  rtl::TOwned<TMeshBufferObject> damaged(rtl::Create<TMeshBufferObject>(FStatic.get()));
  TBytes frame = BytesOf(*TAnimationFrameCompression::Compress(TVertexFormat::Vertex, &FQuad));
  // Flipping the low bit of the last byte damages the frame, and the decoder reports a content
  // checksum failure.
  frame.back() ^= 0x01;
  damaged->SetCompressed(C::Vertex, rtl::TOwned<rtl::TStream>(rtl::Create<rtl::TBytesStream>(frame)));
  struct TCase {
    TMeshBufferObject* Cache;
    std::string Message;
  };
  const TCase cases[] = {
      {empty.get(), "cache used, but no meshbuffer object found ..."},
      {noPositions.get(), "failed to draw buffer - buffer object empty"},
      {noStatic.get(), "failed to bind vertices - static buffer not assigned"},
      {shortFrame.get(), "failed to draw buffer - decompressed vertex data smaller than the vertex count"},
      {damaged.get(), "failed to decompress LZ4 data: ERROR_contentChecksum_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DrawFailure(c.Cache), prefix + c.Message);
    // The cache is cleared even when the batch throws.
    EXPECT_EQ(FContext->CurrentCache(), nullptr);
    // Neither the failing mesh nor the static one may keep any component bound.
    for (TMeshBufferObject* mesh : {c.Cache, FStatic.get()})
      for (const C component : {C::Vertex, C::All, C::Indices})
        if (mesh->ComponentAvailable(component)) {
          EXPECT_FALSE(mesh->GetComponent(component)->Binded()) << c.Message;
        }
  }
  // The context draws on as before.
  EXPECT_GT(Lit(Render(FQuad, FStatic.get())), Size * Size / 4);
}
