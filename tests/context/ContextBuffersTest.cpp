// Frame buffers, their texture map and GPU buffer objects.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "ContextTestPrograms.h"
#include "GLEnvironment.h"
#include "Norvale.Context.Backend.OpenGL.h"
#include "Norvale.Context.Buffers.OpenGL.h"
#include "Norvale.Context.Texturing.h"
#include "rtl/Exceptions.h"

using namespace Norvale;

namespace {

// --- GL-free: the texture map ----------------------------------------------------------------

class TRecordingMap : public TFBOTextureMap {
 public:
  using TFBOTextureMap::TFBOTextureMap;
  using TFBOTextureMap::RemoveTexture;
  // Targets passed to RemoveTexture(target), in call order, so a test can see which entries the
  // texture form and RemoveAll picked.
  std::vector<TRenderTarget> Removed;
  // Records the target, then clears the entry through SetEntry so that Count drops as the base
  // expects.
  void RemoveTexture(TRenderTarget ATarget) override {
    Removed.push_back(ATarget);
    SetEntry(ATarget, nullptr);
  }
};

// --- GL helpers --------------------------------------------------------------------------

class TFakeContextClass : public fmx::TContext3DClass {
 public:
  // The smallest class that lets TStackContext answer ContextClass; it reports TContext3D's own
  // class information.
  rtl::TClass ClassInfo() const override { return fmx::TContext3D::StaticClass(); }
};

// A context that keeps the stack of bound frame buffers, as the engine context does.
class TStackContext : public fmx::TContext3D, public IFrameBufferStack {
 public:
  // Frame buffers bound through this context, with the most recent one at the back.
  std::vector<TFrameBufferObject*> Stack;
  const fmx::TContext3DClass& ContextClass() const override { return FClass; }
  bool Valid() const override { return true; }
  void PushFBO(TFrameBufferObject* AFBO) override { Stack.push_back(AFBO); }
  // Popping an empty stack gives nullptr instead of failing.
  TFrameBufferObject* PopFBO() override {
    if (Stack.empty()) return nullptr;
    TFrameBufferObject* top = Stack.back();
    Stack.pop_back();
    return top;
  }
  // The top of the stack, or nullptr when nothing is bound through this context.
  TFrameBufferObject* GetCurrentlyBoundBuffer() const override { return Stack.empty() ? nullptr : Stack.back(); }

 protected:
  // Nothing is drawn through this context, so the batch hook is empty.
  void DoDrawPrimitivesBatch(fmx::TPrimitivesKind, const void*, const void*, const fmx::TVertexDeclaration&, Integer,
                             Integer, Integer, Integer) override {}

 private:
  TFakeContextClass FClass;
};

// A framework texture with a GL texture of its own (AWithStorage False: a name without an
// image, which no frame buffer accepts).
class TTestTexture {
 public:
  // Creates the GL texture on unit state that is restored afterwards. With storage it allocates an
  // RGBA8 image of the given size with undefined contents. The nearest minification filter avoids
  // GL's default mipmap filter, under which a single-level texture is incomplete for sampling.
  TTestTexture(Integer AWidth, Integer AHeight, bool AWithStorage = true) {
    FTexture = std::make_unique<fmx::TTexture>();
    FTexture->SetSize(AWidth, AHeight);
    FTexture->SetPixelFormat(fmx::TPixelFormat::RGBA);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    if (AWithStorage) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, AWidth, AHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // Unbinds so that the test's later binding checks start from texture 0.
    glBindTexture(GL_TEXTURE_2D, 0);
    // The framework texture carries the GL name as its handle, which is what the frame buffer
    // attaches.
    FTexture->SetHandle(name);
  }
  // Deletes the GL name, then zeroes the handle so the framework texture, destroyed by the
  // unique_ptr after this body, no longer refers to the deleted name.
  ~TTestTexture() {
    const GLuint name = static_cast<GLuint>(FTexture->Handle());
    glDeleteTextures(1, &name);
    FTexture->SetHandle(0);
  }
  TTestTexture(const TTestTexture&) = delete;
  TTestTexture& operator=(const TTestTexture&) = delete;
  fmx::TTexture* Get() const { return FTexture.get(); }

 private:
  std::unique_ptr<fmx::TTexture> FTexture;
};

using TFBOPtr = std::unique_ptr<TFrameBufferObject, rtl::TFreeDeleter>;
using TBufferPtr = std::unique_ptr<TBufferObject, rtl::TFreeDeleter>;

// The name of the frame buffer currently bound; 0 is the default frame buffer.
GLint BoundFramebuffer() {
  GLint name = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &name);
  return name;
}

// Reads one RGBA8 pixel from the read buffer of the bound frame buffer; GL counts y from the
// bottom row.
std::array<std::uint8_t, 4> PixelAt(int AX, int AY) {
  std::array<std::uint8_t, 4> rgba{};
  glReadPixels(AX, AY, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return rgba;
}

using TRGBA = std::array<std::uint8_t, 4>;

// Fixture for the GL tests. SetUp installs the backend again because an earlier test may have
// finalised it, and TearDown checks that the test left no GL error.
class ContextBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeOpenGLBackend();
    // SetUp also runs where no GL is available and the test skips itself, so GL calls are made
    // only when GL is present.
    if (nvtest::GLAvailable())
      while (glGetError() != GL_NO_ERROR) {
      }
  }
  void TearDown() override {
    if (nvtest::GLAvailable()) {
      // Rebinds the default frame buffer so a test that stops early does not leave its buffer
      // bound for the next one.
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
  }
  // Wraps the new frame buffer so that it is released through TFreeDeleter when the test ends.
  TFBOPtr MakeFBO(fmx::TContext3D* AContext = nullptr, bool AMultisample = false,
                  fmx::TMultisample ASamples = fmx::TMultisample::None) {
    return TFBOPtr(CreateFrameBufferObject(AContext, AMultisample, ASamples));
  }
};

}  // namespace

// The texture map keeps one texture per target. TextureExists needs both the target and the
// texture to match.
TEST(ContextBuffersMap, CountsFindsAndRemovesByTexture) {
  fmx::TTexture t, u;
  TRecordingMap map(nullptr);
  EXPECT_EQ(map.Count(), 0);
  map.AddTexture(&t, TRenderTarget::Color_3);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_TRUE(map.TextureExists(TRenderTarget::Color_3, &t));
  EXPECT_FALSE(map.TextureExists(TRenderTarget::Color_0, &t));
  EXPECT_FALSE(map.TextureExists(TRenderTarget::Color_3, &u));
  EXPECT_EQ(map.GetTextureByTarget(TRenderTarget::Color_3), &t);

  // The same texture at two targets: removing it by texture takes the first target only.
  map.AddTexture(&t, TRenderTarget::Color_0);
  map.AddTexture(&t, TRenderTarget::Color_2);
  map.AddTexture(&u, TRenderTarget::Color_3);  // replaces
  // t sits at Color_0 and Color_2; removing it by texture clears only Color_0, the first in target
  // order.
  map.RemoveTexture(&t);
  EXPECT_EQ(map.Removed, (std::vector<TRenderTarget>{TRenderTarget::Color_0}));
  EXPECT_EQ(map.GetTextureByTarget(TRenderTarget::Color_2), &t);
  // A null texture matches no entry, so nothing is removed.
  map.RemoveTexture(static_cast<fmx::TTexture*>(nullptr));
  EXPECT_EQ(map.Removed.size(), 1u);

  map.AddTexture(&u, TRenderTarget::Depth);
  map.Removed.clear();
  // RemoveAll goes through the targets in enumeration order, so Depth comes before the colour
  // targets.
  map.RemoveAll();
  EXPECT_EQ(map.Removed, (std::vector<TRenderTarget>{TRenderTarget::Depth, TRenderTarget::Color_2,
                                                     TRenderTarget::Color_3}));
  EXPECT_EQ(map.Count(), 0);
  // The masks show that Depth contributes 2 and Color_0 contributes 1.
  EXPECT_EQ((TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Depth}).Mask(), 3u);
  EXPECT_EQ(TRenderTargets{TRenderTarget::Depth}.Mask(), 2u);
}

// A frame buffer with its own colour and depth-stencil render buffers is cleared through all three
// targets and read back, then resized.
TEST_F(ContextBuffers, FrameBufferWithColourDepthAndStencilClearsAndReadsBack) {
  NV_REQUIRE_GL();
  TFBOPtr fbo = MakeFBO();
  ASSERT_TRUE(fbo->IsValid());
  // A frame buffer that is not multisampled reports 0 samples.
  EXPECT_EQ(fbo->MSValue(), 0);
  // Both buffers are created and owned by this frame buffer, and its size comes from them.
  fbo->CreateRenderBuffer(32, 32);
  fbo->CreateDepthBuffer(32, 32);
  EXPECT_NE(fbo->RenderBuf(), 0u);
  EXPECT_NE(fbo->DepthBuf(), 0u);
  EXPECT_TRUE(fbo->OwnsRenderBuf() && fbo->OwnsDepthBuf());
  EXPECT_EQ(fbo->Size(), (fmx::TPoint{32, 32}));
  EXPECT_EQ(BoundFramebuffer(), 0);  // each operation restores the binding

  fbo->Bind(nullptr);
  EXPECT_EQ(BoundFramebuffer(), static_cast<GLint>(fbo->Handle()));
  EXPECT_TRUE(fbo->CheckStatus());
  // Clears colour to red, depth to 0.25 and stencil to 7 in one call.
  fbo->Clear(TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Depth, TRenderTarget::Stencil},
             fmx::TAlphaColorF::Create(1, 0, 0, 1), 0.25f, 7, false);
  EXPECT_EQ(PixelAt(16, 16), (TRGBA{255, 0, 0, 255}));
  EXPECT_EQ(PixelAt(0, 31), (TRGBA{255, 0, 0, 255}));
  GLfloat depth = 0;
  glReadPixels(3, 3, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  EXPECT_NEAR(depth, 0.25f, 1e-5);
  GLint stencil = 0;
  glReadPixels(3, 3, 1, 1, GL_STENCIL_INDEX, GL_INT, &stencil);
  EXPECT_EQ(stencil, 7);
  // The single-target form is the set form with one element.
  fbo->Clear(TRenderTarget::Depth, fmx::TAlphaColorF::Create(0, 1, 0, 1), 1.0f, 0, false);
  glReadPixels(3, 3, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  EXPECT_NEAR(depth, 1.0f, 1e-5);
  EXPECT_EQ(PixelAt(16, 16), (TRGBA{255, 0, 0, 255}));
  fbo->Unbind(nullptr);
  EXPECT_EQ(BoundFramebuffer(), 0);

  // Resize re-specifies both buffers.
  fbo->Resize(48, 40);
  EXPECT_EQ(fbo->Size(), (fmx::TPoint{48, 40}));
  GLint width = 0, height = 0;
  // The depth render buffer is bound just long enough to read its width and height.
  glBindRenderbuffer(GL_RENDERBUFFER, fbo->DepthBuf());
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &width);
  glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_HEIGHT, &height);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 40);
}

// Attaching a texture takes the frame buffer's size from it. Attaching the same texture to the
// same target twice keeps one entry.
TEST_F(ContextBuffers, TextureAttachmentAndDetachment) {
  NV_REQUIRE_GL();
  TTestTexture texture(24, 16);
  TFBOPtr fbo = MakeFBO();
  fbo->AttachTexture(nullptr, texture.Get(), TRenderTarget::Color_0);
  fbo->AttachTexture(nullptr, texture.Get(), TRenderTarget::Color_0);  // already there: nothing happens
  EXPECT_EQ(fbo->Textures()->Count(), 1);
  EXPECT_EQ(fbo->GetTextureByRenderTarget(TRenderTarget::Color_0), texture.Get());
  EXPECT_EQ(fbo->Size(), (fmx::TPoint{24, 16}));

  fbo->Bind(nullptr);
  fbo->Clear(TRenderTarget::Color_0, fmx::TAlphaColorF::Create(0, 0, 1, 1), 1.0f, 0, true);
  // Pixel (23, 15) is the far corner, so the whole 24 by 16 image was cleared.
  EXPECT_EQ(PixelAt(23, 15), (TRGBA{0, 0, 255, 255}));
  fbo->Unbind(nullptr);

  fbo->DetachTexture(texture.Get());
  EXPECT_EQ(fbo->Textures()->Count(), 0);
  fbo->Bind(nullptr);
  GLint attached = -1;
  glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                        &attached);
  // Detaching also empties the GL attachment point, not just the map.
  EXPECT_EQ(attached, 0);
  // With nothing attached the status check reports the missing attachment without raising,
  // so a clear does nothing.
  EXPECT_FALSE(fbo->CheckStatus());
  EXPECT_NO_THROW(fbo->Clear(TRenderTarget::Depth, fmx::TAlphaColorF(), 1.0f, 0, false));
  fbo->Unbind(nullptr);
}

// Attaching fails when the colour target lies beyond the driver's limit, when the target number
// lies past the colour range, or when the texture has no image. Each failure leaves the map empty.
TEST_F(ContextBuffers, AttachmentFailures) {
  NV_REQUIRE_GL();
  GLint maxAttachments = 0;
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxAttachments);
  TTestTexture texture(16, 16);
  TFBOPtr fbo = MakeFBO();
  // Colour target number maxAttachments is one too many (Color_8 on a driver with 8).
  ASSERT_GE(maxAttachments, 8);
  // Keeps the cast value at most 17; ColorAttachmentNumber undoes an offset of 2, so value
  // maxAttachments + 2 names colour attachment number maxAttachments.
  if (maxAttachments <= 15) {
    const TRenderTarget tooFar = static_cast<TRenderTarget>(maxAttachments + 2);
    ASSERT_EQ(ColorAttachmentNumber(tooFar), maxAttachments);
    if (maxAttachments == 8) {
      EXPECT_EQ(tooFar, TRenderTarget::Color_8);
    }
    try {
      fbo->AttachTexture(nullptr, texture.Get(), tooFar);
      FAIL() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.what(), "failed to attach texture to FBO - not enough attachments available");
    }
    // The failed attachment was not recorded in the map.
    EXPECT_EQ(fbo->Textures()->Count(), 0);
  }
  // Color_7 lies within the required minimum of 8, so it attaches.
  EXPECT_NO_THROW(fbo->AttachTexture(nullptr, texture.Get(), TRenderTarget::Color_7));
  EXPECT_THROW(fbo->AttachTexture(nullptr, texture.Get(), static_cast<TRenderTarget>(18)), rtl::Exception);

  // A texture without an image leaves the frame buffer incomplete: message A, the
  // attachment taken back, the binding restored.
  TTestTexture empty(16, 16, false);
  TFBOPtr other = MakeFBO();
  try {
    other->AttachTexture(nullptr, empty.Get(), TRenderTarget::Color_0);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    // The message joins the error number, the frame buffer's handle and a text describing the
    // status, separated by CR LF.
    const std::string expected =
        "error #36054: failed to use framebuffer-object #" + std::to_string(other->Handle()) +
        "\r\nNot all framebuffer attachment points are framebuffer attachment complete. This means that at least "
        "one attachment point with a renderbuffer or texture attached has its attached object no longer in "
        "existence or has an attached image with a width or height of zero, or the color attachment point has a "
        "non-color-renderable image attached, or the depth attachment point has a non-depth-renderable image "
        "attached, or the stencil attachment point has a non-stencil-renderable image attached.";
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_EQ(other->Textures()->Count(), 0);
  EXPECT_EQ(BoundFramebuffer(), 0);
}

// Where a texture goes by its kind: a framework texture and an engine 2D texture as 2D
// images, an engine cube map by its chosen face. Each is bound through its own target while
// it is attached, and the texture bound there before is bound again afterwards.
TEST_F(ContextBuffers, TexturesAttachByTheTargetOfTheirKind) {
  NV_REQUIRE_GL();
  using Face = TNorvaleCubeMapFace;
  // Engine selects a TNorvaleTexture instead of a test texture; Kind and AttachedFace apply only
  // to engine textures.
  struct TCase {
    const char* Name;
    bool Engine;
    TNorvaleTextureKind Kind;
    Face AttachedFace;
    GLenum Image;  // the image the frame buffer must draw into
  };
  const TCase cases[] = {
      {"framework texture", false, TNorvaleTextureKind::Texture2D, Face::PositiveX, GL_TEXTURE_2D},
      {"engine 2D texture", true, TNorvaleTextureKind::Texture2D, Face::PositiveX, GL_TEXTURE_2D},
      {"cube map +Z", true, TNorvaleTextureKind::CubeMap, Face::PositiveZ, GL_TEXTURE_CUBE_MAP_POSITIVE_Z},
      {"cube map -X", true, TNorvaleTextureKind::CubeMap, Face::NegativeX, GL_TEXTURE_CUBE_MAP_NEGATIVE_X},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TTestTexture> plain;
    rtl::TOwned<TNorvaleTexture> engine;
    fmx::TTexture* texture = nullptr;
    // The engine texture has a kind, size, format and face but no GL name yet, so the attachment
    // must create one; the handle check below confirms it.
    if (c.Engine) {
      engine.reset(TNorvaleTexture::Create());
      engine->SetKind(c.Kind);
      engine->SetSize(4, 4);
      engine->SetPixelFormat(fmx::TPixelFormat::BGRA);
      engine->SetAttachedCubeMapFace(c.AttachedFace);
      texture = engine.get();
    } else {
      plain = std::make_unique<TTestTexture>(4, 4);
      texture = plain->Get();
    }
    // Cube maps are bound and queried through the cube-map target, and everything else through the
    // 2D target.
    const bool cube = c.Kind == TNorvaleTextureKind::CubeMap;
    const GLenum target = cube ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D;
    const GLenum binding = cube ? GL_TEXTURE_BINDING_CUBE_MAP : GL_TEXTURE_BINDING_2D;
    // The caller's texture sits on a unit other than the one a new texture is created on, so
    // the creation inside the attachment must give the caller its unit back.
    glActiveTexture(GL_TEXTURE2);
    // A texture bound on unit 2 beforehand, which the attachment must leave bound there.
    GLuint previous = 0;
    glGenTextures(1, &previous);
    glBindTexture(target, previous);

    TFBOPtr fbo = MakeFBO();
    ASSERT_NO_THROW(fbo->AttachTexture(nullptr, texture, TRenderTarget::Color_0));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_NE(texture->Handle(), 0u);
    EXPECT_EQ(fbo->Textures()->Count(), 1);
    GLint bound = 0, active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, GL_TEXTURE2) << "the unit selected before is selected again";
    glGetIntegerv(binding, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), previous) << "the texture bound before is bound again";

    fbo->Bind(nullptr);
    GLint name = 0, face = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &name);
    // The attachment point holds the texture's own GL name.
    EXPECT_EQ(static_cast<Cardinal>(name), texture->Handle());
    if (cube) {
      glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                            GL_FRAMEBUFFER_ATTACHMENT_TEXTURE_CUBE_MAP_FACE, &face);
      // A cube map is attached by the face chosen on the texture.
      EXPECT_EQ(static_cast<GLenum>(face), c.Image);
    }
    fbo->Clear(TRenderTarget::Color_0, fmx::TAlphaColorF::Create(1, 0, 0, 1), 1.0f, 0, true);
    EXPECT_EQ(PixelAt(3, 3), (TRGBA{255, 0, 0, 255}));
    fbo->Unbind(nullptr);
    // The clear reached the image of the attachment.
    std::vector<std::uint8_t> pixels(4 * 4 * 4, 0);
    glBindTexture(target, static_cast<GLuint>(texture->Handle()));
    glGetTexImage(c.Image, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Rebinds the earlier texture so unit 2 stays as the case set it up.
    glBindTexture(target, previous);
    EXPECT_EQ(TRGBA({pixels[0], pixels[1], pixels[2], pixels[3]}), (TRGBA{255, 0, 0, 255}));

    // Taking it off empties the attachment point without an error.
    fbo->DetachTexture(texture);
    EXPECT_EQ(fbo->Textures()->Count(), 0);
    fbo->Bind(nullptr);
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &name);
    EXPECT_EQ(name, 0);
    fbo->Unbind(nullptr);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // Cleans up each case and selects unit 0 again before the next one.
    glBindTexture(target, 0);
    glDeleteTextures(1, &previous);
    glActiveTexture(GL_TEXTURE0);
  }
}

// With a context, Bind pushes onto the context's frame-buffer stack, and Unbind pops it and
// rebinds whatever is now on top, or 0 when the stack is empty.
TEST_F(ContextBuffers, BindingFollowsTheContextStack) {
  NV_REQUIRE_GL();
  TStackContext context;
  TFBOPtr a = MakeFBO(&context);
  TFBOPtr b = MakeFBO(&context);
  a->Bind(&context);
  b->Bind(&context);
  EXPECT_EQ(BoundFramebuffer(), static_cast<GLint>(b->Handle()));
  b->Unbind(&context);
  EXPECT_EQ(BoundFramebuffer(), static_cast<GLint>(a->Handle()));
  // After b is popped, a is on top again.
  EXPECT_EQ(context.GetCurrentlyBoundBuffer(), a.get());
  a->Unbind(&context);
  EXPECT_EQ(BoundFramebuffer(), 0);
  EXPECT_TRUE(context.Stack.empty());

  // Operations that bind for their duration leave the stack as it was.
  a->Bind(&context);
  // CreateRenderBuffer binds b only while it works, then restores a, so the stack still holds only
  // a.
  b->CreateRenderBuffer(8, 8);
  EXPECT_EQ(context.Stack, (std::vector<TFrameBufferObject*>{a.get()}));
  EXPECT_EQ(BoundFramebuffer(), static_cast<GLint>(a->Handle()));
  a->Unbind(&context);
}

// Multisample frame buffers create render buffers with samples; the test skips when the driver
// offers fewer than 2.
TEST_F(ContextBuffers, MultisampleRenderBuffers) {
  NV_REQUIRE_GL();
  GLint maxSamples = 0;
  glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
  if (maxSamples < 2) GTEST_SKIP() << "no multisampling";
  TFBOPtr fbo = MakeFBO(nullptr, true, fmx::TMultisample::TwoSamples);
  EXPECT_TRUE(fbo->IsMultisampleBuffer());
  EXPECT_EQ(fbo->MSValue(), 2);
  fbo->CreateRenderBuffer(16, 16);
  fbo->CreateDepthBuffer(16, 16);
  for (Cardinal buffer : {fbo->RenderBuf(), fbo->DepthBuf()}) {
    GLint samples = 0;
    glBindRenderbuffer(GL_RENDERBUFFER, buffer);
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
    // The check allows more samples than requested, since GL may give more than asked.
    EXPECT_GE(samples, 2);
  }
  glBindRenderbuffer(GL_RENDERBUFFER, 0);

  // Resizing a multisample buffer that has no render buffers yet makes both.
  TFBOPtr fresh = MakeFBO(nullptr, true, fmx::TMultisample::FourSamples);
  EXPECT_EQ(fresh->MSValue(), 4);
  fresh->Resize(20, 10);
  EXPECT_NE(fresh->RenderBuf(), 0u);
  EXPECT_NE(fresh->DepthBuf(), 0u);
  EXPECT_EQ(fresh->Size(), (fmx::TPoint{20, 10}));
}

// A depth buffer shared from another frame buffer is attached but not owned: DepthBuf stays 0, and
// freeing the sharer leaves the buffer alive.
TEST_F(ContextBuffers, SharedDepthBufferStaysItsGivers) {
  NV_REQUIRE_GL();
  TFBOPtr owner = MakeFBO();
  owner->CreateRenderBuffer(16, 16);
  owner->CreateDepthBuffer(16, 16);
  const Cardinal depth = owner->DepthBuf();
  {
    TFBOPtr sharer = MakeFBO();
    sharer->CreateRenderBuffer(16, 16);
    sharer->AttachDepthBuffer(depth, fmx::TPoint{16, 16});
    EXPECT_EQ(sharer->DepthBuf(), 0u);
    EXPECT_FALSE(sharer->OwnsDepthBuf());
    sharer->DetachDepthBuffer();  // does nothing: the shared buffer stays attached
    sharer->Bind(nullptr);
    GLint attached = 0;
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                          &attached);
    EXPECT_EQ(static_cast<Cardinal>(attached), depth);
    sharer->Unbind(nullptr);
  }
  // The sharer's destruction did not delete the owner's depth buffer.
  EXPECT_EQ(glIsRenderbuffer(depth), GL_TRUE);

  // Destroying a render buffer twice deletes it once and forgets its name.
  owner->DestroyRenderBuffer();
  EXPECT_EQ(owner->RenderBuf(), 0u);
  EXPECT_FALSE(owner->OwnsRenderBuf());
  // A newly generated name, which GL may reuse from the deleted buffer; binding it once makes it a
  // real render buffer, so the second DestroyRenderBuffer call must leave it alone.
  GLuint reused = 0;
  glGenRenderbuffers(1, &reused);
  glBindRenderbuffer(GL_RENDERBUFFER, reused);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  owner->DestroyRenderBuffer();
  EXPECT_EQ(glIsRenderbuffer(reused), GL_TRUE);
  glDeleteRenderbuffers(1, &reused);
}

// Prepare selects the draw buffers from the colour targets in ascending order and skips Depth, so
// {Color_1, Depth, Color_0} gives attachment 0 for draw buffer 0 and attachment 1 for draw buffer
// 1.
TEST_F(ContextBuffers, PrepareSelectsTheColourTargetsInOrder) {
  NV_REQUIRE_GL();
  TTestTexture first(8, 8), second(8, 8);
  TFBOPtr fbo = MakeFBO();
  fbo->AttachTexture(nullptr, first.Get(), TRenderTarget::Color_0);
  fbo->AttachTexture(nullptr, second.Get(), TRenderTarget::Color_1);
  fbo->Bind(nullptr);
  fbo->Prepare(TRenderTargets{TRenderTarget::Color_1, TRenderTarget::Depth, TRenderTarget::Color_0});
  GLint buffer0 = 0, buffer1 = 0;
  glGetIntegerv(GL_DRAW_BUFFER0, &buffer0);
  glGetIntegerv(GL_DRAW_BUFFER1, &buffer1);
  EXPECT_EQ(buffer0, GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(buffer1, GL_COLOR_ATTACHMENT1);
  // Without forcing, Color_1 clears draw buffer 1.
  fbo->Clear(TRenderTargets{TRenderTarget::Color_0}, fmx::TAlphaColorF::Create(1, 1, 0, 1), 1, 0, false);
  fbo->Clear(TRenderTargets{TRenderTarget::Color_1}, fmx::TAlphaColorF::Create(0, 1, 1, 1), 1, 0, false);
  // Each attachment is selected as the read buffer in turn to read back its own clear colour.
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(PixelAt(4, 4), (TRGBA{255, 255, 0, 255}));
  glReadBuffer(GL_COLOR_ATTACHMENT1);
  EXPECT_EQ(PixelAt(4, 4), (TRGBA{0, 255, 255, 255}));
  // Restores attachment 0 as the read buffer.
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  fbo->Unbind(nullptr);

  // Reset detaches every texture.
  fbo->Reset();
  EXPECT_EQ(fbo->Textures()->Count(), 0);
}

// Draws one triangle through a program built from the test stages, then checks the centre colour
// and checks that the corners keep the black clear colour.
TEST_F(ContextBuffers, TriangleDrawnThroughAProgramCoversTheCentre) {
  NV_REQUIRE_GL();
  nvtest::TColorStages stages;
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(
      CreateShaderProgram(nullptr, stages.VS.Get(), nullptr, nullptr, nullptr, stages.PS.Get()));
  TFBOPtr fbo = MakeFBO();
  fbo->CreateRenderBuffer(32, 32);
  fbo->CreateDepthBuffer(32, 32);
  fbo->Bind(nullptr);
  glViewport(0, 0, 32, 32);
  fbo->Clear(TRenderTargets{TRenderTarget::Color_0, TRenderTarget::Depth}, fmx::TAlphaColorF::Create(0, 0, 0, 1), 1,
             0, true);
  program->Use();
  // Both uniforms are looked up by name in the program's variable table.
  glUniform4f(program->Variables()["Color"].Index, 1, 0.5f, 1, 1);
  glUniform4f(program->Variables()["Material.Diffuse"].Index, 1, 1, 0, 1);
  const GLfloat vertices[] = {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0};
  // With no array buffer bound, the attribute pointer refers to the client-side vertices array.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // Attribute 0 reads 3 floats per vertex, a stride of 12 bytes.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, vertices);
  glEnableVertexAttribArray(0);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisableVertexAttribArray(0);
  // Switches back to the default program before reading pixels.
  ShaderProgramClass()->ActivateDefault();
  const TRGBA centre = PixelAt(16, 16);
  EXPECT_EQ(centre[0], 255);
  // Allows 1 either way because 0.5 of 255 can round to 127 or 128.
  EXPECT_NEAR(centre[1], 128, 1);
  EXPECT_EQ(centre[2], 0);
  // The triangle's corners lie at ±0.5, so no pixel at the frame buffer's corners is covered.
  for (const auto& corner : {PixelAt(0, 0), PixelAt(31, 0), PixelAt(0, 31), PixelAt(31, 31)})
    EXPECT_EQ(corner, (TRGBA{0, 0, 0, 255}));
  fbo->Unbind(nullptr);
}

// A buffer object refuses Unbind while unbound and a second Bind. Push sets the size, a mapping
// shows the pushed bytes, and Clear sets the size to 0 and the contents to zeros.
TEST_F(ContextBuffers, BufferObjectPushMapAndClear) {
  NV_REQUIRE_GL();
  TBufferPtr buffer(CreateBufferObject(TBufferUsage::DynamicDraw, TBufferBindingTarget::Array, nullptr));
  ASSERT_NE(buffer->Handle(), 0u);
  EXPECT_EQ(buffer->Usage(), TBufferUsage::DynamicDraw);
  try {
    buffer->Unbind();
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "failed to unbind - buffer object not bound");
  }
  EXPECT_EQ(buffer->Bind(), 0);
  try {
    buffer->Bind();
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "failed to bind - buffer object already bound");
  }
  const std::uint32_t data[4] = {0x01020304, 0xCAFEBABE, 7, 0xFFFFFFFF};
  // Four 32-bit words, so Size reports 16 bytes.
  buffer->Push(data, sizeof(data));
  EXPECT_EQ(buffer->Size(), 16);
  auto* mapped = static_cast<const std::uint32_t*>(buffer->SynchronizedMap(TBufferAccessMode::ReadOnly));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::memcmp(mapped, data, sizeof(data)), 0);
  buffer->SynchronizedUnmap();

  buffer->Clear();
  EXPECT_EQ(buffer->Size(), 0);
  mapped = static_cast<const std::uint32_t*>(buffer->SynchronizedMap(TBufferAccessMode::ReadOnly));
  ASSERT_NE(mapped, nullptr);
  // After Clear the first four words read back as 0 while Size reports 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mapped[i], 0u) << i;
  buffer->SynchronizedUnmap();
  buffer->Unbind();
  EXPECT_EQ(buffer->Bind(), 0);  // the size last pushed is gone with the clear
  buffer->Unbind();
}

// A uniform buffer linked to binding point 3 and to the block ShaderData sets the block's binding
// to 3 and is bound at that indexed point. Linking to an unknown block name raises.
TEST_F(ContextBuffers, UniformBlockLinking) {
  NV_REQUIRE_GL();
  // A std140 block holding one vec4, which matches the 16 bytes of tint.
  const std::string vertex =
      "#version 430\n"
      "layout(std140) uniform ShaderData { vec4 _Tint; };\n"
      "in vec3 a_Position;\n"
      "out vec4 v_Color;\n"
      "void main() { v_Color = _Tint; gl_Position = vec4(a_Position, 1.0); }\n";
  nvtest::TTestStage vs(fmx::TContextShaderKind::VertexShader, GL_VERTEX_SHADER, vertex);
  nvtest::TTestStage ps(fmx::TContextShaderKind::PixelShader, GL_FRAGMENT_SHADER, nvtest::ColorPixelSource);
  std::unique_ptr<TShaderProgram, rtl::TFreeDeleter> program(
      CreateShaderProgram(nullptr, vs.Get(), nullptr, nullptr, nullptr, ps.Get()));
  TBufferPtr buffer(CreateBufferObject(TBufferUsage::DynamicDraw, TBufferBindingTarget::Uniform, nullptr));

  const GLfloat tint[4] = {0.25f, 0.5f, 0.75f, 1};
  buffer->LinkWithBindingPoint(3, true);
  EXPECT_EQ(buffer->BindingPoint(), 3u);
  // Linking to the program is done while the buffer is bound.
  buffer->Bind();
  buffer->LinkWithShaderProgram(program.get(), "ShaderData", tint, sizeof(tint), true);
  buffer->Unbind();
  EXPECT_TRUE(buffer->Linked());
  const GLuint prog = static_cast<GLuint>(program->Prog());
  GLint binding = -1;
  // BlockIndex is the index of ShaderData in the program, used to read back its binding point.
  glGetActiveUniformBlockiv(prog, buffer->BlockIndex(), GL_UNIFORM_BLOCK_BINDING, &binding);
  EXPECT_EQ(binding, 3);
  GLint boundBuffer = 0;
  // The buffer itself is bound at indexed uniform binding point 3.
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 3, &boundBuffer);
  EXPECT_EQ(static_cast<Cardinal>(boundBuffer), buffer->Handle());

  buffer->Unlink();
  EXPECT_FALSE(buffer->Linked());
  try {
    buffer->LinkWithShaderProgram(program.get(), "NoSuchBlock", tint, sizeof(tint), true);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    // The message names the program, the index found for the block and the block name.
    EXPECT_EQ(std::string(e.what()),
              "TBufferObject.LinkWithShaderProgram failed: invalid uniform block index (program=" +
                  std::to_string(prog) + ", index=4294967295, name=NoSuchBlock)");
  }
}
