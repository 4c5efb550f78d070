// Renderers: the G-buffer, the internal passes per flag set, resizing and the setters.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.Deferred.Composite.h"
#include "Norvale.Controller.Passes.GlobalIllumination.h"
#include "Norvale.Controller.Passes.Voxelize.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

// Every case here creates or queries GL objects, so SetUp runs NV_REQUIRE_GL before each one.
class Renderers : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

using F = TRendererFlag;

}  // namespace

// The main renderer of a 40 by 24 fake viewport must hold six G-buffer channels. Each is a
// TNorvaleTexture with a live GL handle at the viewport's size, in the listed pixel format and at
// the listed texture scale. Both frame buffers of its context must then be complete.
TEST_F(Renderers, TheSixChannelTexturesAreCompleteRenderTargets) {
  TFakeViewport viewport(40, 24);
  TCompositeRenderer* renderer = viewport.Main();
  // Pairs a channel's texture with the format and scale it must have. The emissive channel is the
  // only one at scale 0.25.
  struct TChannel {
    fmx::TTexture* Texture;
    TPixelFormatEx Components;
    Single Scale;
  };
  const TChannel channels[] = {
      {renderer->AlbedoTexture(), TPixelFormatEx::RGBA8, 1},
      {renderer->TranslucentAlbedoTexture(), TPixelFormatEx::RGBA16F, 1},
      {renderer->AlphaTexture(), TPixelFormatEx::R16F, 1},
      {renderer->PositionTexture(), TPixelFormatEx::RGBA16F, 1},
      {renderer->NormalsTexture(), TPixelFormatEx::RGB16F, 1},
      {renderer->EmissiveTexture(), TPixelFormatEx::RGB8, 0.25f},
  };
  for (const TChannel& c : channels) {
    ASSERT_NE(c.Texture, nullptr);
    // The accessors return fmx::TTexture, but Handle, Components and TextureScale are read from
    // TNorvaleTexture. A channel of another class therefore fails here instead of dereferencing
    // null below.
    auto* texture = dynamic_cast<TNorvaleTexture*>(c.Texture);
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->Handle(), 0u);
    // The expected size is 40 by 24 for every channel, including the emissive one at scale 0.25,
    // so the scale does not shrink the reported width or height.
    EXPECT_EQ(texture->Width(), 40);
    EXPECT_EQ(texture->Height(), 24);
    EXPECT_EQ(texture->Components(), c.Components);
    EXPECT_EQ(texture->TextureScale(), c.Scale);
  }
  // Every attachment of both frame buffers makes a complete frame buffer.
  TNorvaleContext* context = viewport.MainContext();
  // Each buffer is bound in turn and unbound again before the next, so the status read always
  // belongs to the buffer just bound.
  for (TFrameBufferObject* buffer : {context->DefaultFrameBuf(), context->TranslucentBuf()}) {
    buffer->Bind(context);
    // The status is read from GL_DRAW_FRAMEBUFFER, so Bind must attach the buffer as the draw
    // target for this check to see it.
    EXPECT_EQ(glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    buffer->Unbind(context);
  }
  // The emissive texture must sit at Color_4 of the default frame buffer, and the translucent
  // albedo at Color_0 of the translucent one.
  EXPECT_EQ(context->DefaultFrameBuf()->GetTextureByRenderTarget(TRenderTarget::Color_4), renderer->EmissiveTexture());
  EXPECT_EQ(context->TranslucentBuf()->GetTextureByRenderTarget(TRenderTarget::Color_0),
            renderer->TranslucentAlbedoTexture());
}

// Each flag removes its own group. IgnoreRenderTargets drops only the channel textures.
// IgnoreCompositeCtrl drops the composite and FXAA passes together. IgnoreEmissiveBlur drops only
// the emissive blur. IgnoreGlobalIllum drops the voxelization, global-illumination and
// global-illumination blur passes together.
TEST_F(Renderers, FlagSetsDecideTheChannelTexturesAndInternalPasses) {
  struct TCase {
    TRendererFlags Flags;
    // Channels stands for albedo and emissive together, and GlobalIllum for the three
    // global-illumination passes together.
    bool Channels, Composite, Emissive, FXAA, GlobalIllum;
  };
  const TCase cases[] = {
      {{}, true, true, true, true, true},
      {{F::IgnoreGlobalIllum}, true, true, true, true, false},
      {{F::IgnoreEmissiveBlur, F::IgnoreGlobalIllum}, true, true, false, true, false},
      {{F::IgnoreCompositeCtrl}, true, false, true, false, true},
      {{F::IgnoreRenderTargets}, false, true, true, true, true},
      {{F::IgnoreRenderTargets, F::IgnoreCompositeCtrl, F::IgnoreEmissiveBlur, F::IgnoreGlobalIllum}, false, false,
       false, false, false},
  };
  for (const TCase& c : cases) {
    // Each case gets a fresh viewport, so no pass from an earlier flag set can carry over.
    TFakeViewport viewport(16, 16, 1, c.Flags);
    TCompositeRenderer* r = viewport.Main();
    // The flag mask is streamed with every expectation so that a failure names the flag set that
    // produced it.
    EXPECT_EQ(r->AlbedoTexture() != nullptr, c.Channels) << c.Flags.Mask();
    EXPECT_EQ(r->EmissiveTexture() != nullptr, c.Channels) << c.Flags.Mask();
    EXPECT_EQ(r->DeferredCompositeCtrl() != nullptr, c.Composite) << c.Flags.Mask();
    EXPECT_EQ(r->EmissiveBlurCtrl() != nullptr, c.Emissive) << c.Flags.Mask();
    EXPECT_EQ(r->FXAACtrl() != nullptr, c.FXAA) << c.Flags.Mask();
    // Being non-null is not enough here: the voxelization and global-illumination controllers must
    // be the embedded subclasses.
    EXPECT_EQ(dynamic_cast<TNorvaleRenderPassEmbeddedVoxelize*>(r->VoxelizeCtrl()) != nullptr, c.GlobalIllum)
        << c.Flags.Mask();
    EXPECT_EQ(dynamic_cast<TNorvaleRenderPassEmbeddedGlobalIllum*>(r->GlobalIllumCtrl()) != nullptr, c.GlobalIllum)
        << c.Flags.Mask();
    EXPECT_EQ(r->GlobalIllumBlurCtrl() != nullptr, c.GlobalIllum) << c.Flags.Mask();
    // An existing global-illumination pass must read its voxel geometry from this renderer's own
    // voxelization pass. It must also start disabled.
    if (auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(r->GlobalIllumCtrl())) {
      EXPECT_EQ(gi->VoxelGeometry(), r->VoxelizeCtrl());
      EXPECT_FALSE(gi->GetEnabled()) << "no detail, no global illumination";
    }
    // Voxelization is the one internal pass of type Pre, and it draws the render list into a frame
    // buffer. The passes checked below are all Post passes that draw a rectangle.
    if (TNorvaleRenderPassController* voxels = r->VoxelizeCtrl()) {
      EXPECT_TRUE(voxels->InternalRenderPass());
      EXPECT_EQ(voxels->Type(), TRenderPassType::Pre);
      EXPECT_EQ(voxels->GetMethod(), TRenderPassMethod::RenderListToFBO);
    }
    // Null entries are skipped, because the flag sets remove some of these passes.
    for (TNorvaleRenderPassController* pass :
         {r->DeferredCompositeCtrl(), r->EmissiveBlurCtrl(), r->FXAACtrl(), r->GlobalIllumCtrl(), r->GlobalIllumBlurCtrl()})
      if (pass) {
        EXPECT_TRUE(pass->InternalRenderPass());
        EXPECT_EQ(pass->Type(), TRenderPassType::Post);
        EXPECT_EQ(pass->GetMethod(), TRenderPassMethod::RectToFBO);
      }
  }
}

// Two viewports at the same size must get different composite ids under the same prefix.
// rfind(prefix, 0) == 0 is a prefix test, because a backward search from position 0 can only match
// at 0.
TEST_F(Renderers, InternalPassIdsCarryTheSuffixAndDifferPerRenderer) {
  TFakeViewport one(16, 16), two(16, 16);
  const std::string a = one.Main()->DeferredCompositeCtrl()->Id();
  const std::string b = two.Main()->DeferredCompositeCtrl()->Id();
  EXPECT_EQ(a.rfind("viewport_DeferredComposite_", 0), 0u) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(one.Main()->FXAACtrl()->Id().rfind("viewport_FXAA_", 0), 0u);
  EXPECT_EQ(one.Main()->EmissiveBlurCtrl()->Id().rfind("viewport_EmissiveBlur_", 0), 0u);
}

// A resize to the current size must keep both the shared context and the composite pass as the
// same objects. Each new size must reach the context and the albedo texture, and the viewport's
// component count must stay at its value before any resize.
TEST_F(Renderers, ResizeAtTheSameSizeKeepsTheContextAndANewSizeLeavesNoOrphan) {
  TFakeViewport viewport(32, 16);
  TCompositeRenderer* r = viewport.Main();
  fmx::TContext3D* context = r->SharedContext();
  TNorvaleRenderPassController* composite = r->DeferredCompositeCtrl();
  const int components = viewport.ComponentCount();
  r->Resize({32, 16}, 1);
  EXPECT_EQ(r->SharedContext(), context);
  EXPECT_EQ(r->DeferredCompositeCtrl(), composite);
  // The list returns to 48 by 20 after 20 by 48, so a size that was already used is rebuilt once
  // more.
  for (fmx::TPoint size : {fmx::TPoint{48, 20}, fmx::TPoint{20, 48}, fmx::TPoint{48, 20}}) {
    r->Resize(size, 1);
    EXPECT_EQ(r->SharedContext()->Width(), size.X);
    EXPECT_EQ(r->AlbedoTexture()->Width(), size.X);
    EXPECT_EQ(r->AlbedoTexture()->Height(), size.Y);
    EXPECT_EQ(viewport.ComponentCount(), components);
  }
  // After the rebuilds a composite pass must exist again, though it need not be the object held
  // before.
  EXPECT_NE(r->DeferredCompositeCtrl(), nullptr);
}

TEST_F(Renderers, SettersClampAndForward) {
  TFakeViewport viewport(16, 16);
  TCompositeRenderer* r = viewport.Main();
  auto* composite = dynamic_cast<TNorvaleRenderPassDeferredComposite*>(r->DeferredCompositeCtrl());
  auto* emissive = dynamic_cast<TNorvaleRenderPassBlur*>(r->EmissiveBlurCtrl());
  ASSERT_NE(composite, nullptr);
  ASSERT_NE(emissive, nullptr);
  // The voxelization pass exists: a detail of 9 is clamped to 7 and then lowered to the
  // largest one whose grid the context's 3D textures hold (5 for a largest size of 2048).
  ASSERT_NE(r->VoxelizeCtrl(), nullptr);
  // allowed starts at the ceiling 7 and comes back as the detail that setting 9 is expected to
  // store. voxelSize is the grid size that the detail-9 case checks against.
  Integer allowed = 7;
  const Integer voxelSize = TNorvaleRenderPassVoxelize::GetVoxelSizeFromDetail(TNorvaleContext::MaxTexture3DSize(), allowed);
  // The stored value is only known in advance for a limit of 2048. On other limits the expectation
  // rests on what the function itself returned.
  if (TNorvaleContext::MaxTexture3DSize() == 2048) {
    EXPECT_EQ(allowed, 5);
  }
  // Member-function pointers let one loop drive every setter and getter pair. Stored is what the
  // getter must return after Set(Value).
  struct TIntCase {
    void (TCompositeRenderer::*Set)(Integer);
    Integer (TCompositeRenderer::*Get)() const;
    Integer Value, Stored;
  };
  // The order matters. Detail 9 runs first, then -1 leaves detail 0, and the checks after the loop
  // rely on that 0. Blur is clamped to [0, 15], and FXAA caps at 8 while 3 is kept.
  const TIntCase ints[] = {
      {&TCompositeRenderer::SetGlobalIllumDetail, &TCompositeRenderer::GlobalIllumDetail, 9, allowed},
      {&TCompositeRenderer::SetGlobalIllumDetail, &TCompositeRenderer::GlobalIllumDetail, -1, 0},
      {&TCompositeRenderer::SetEmissiveBlur, &TCompositeRenderer::EmissiveBlur, 20, 15},
      {&TCompositeRenderer::SetEmissiveBlur, &TCompositeRenderer::EmissiveBlur, -2, 0},
      {&TCompositeRenderer::SetFXAA, &TCompositeRenderer::FXAA, 9, 8},
      {&TCompositeRenderer::SetFXAA, &TCompositeRenderer::FXAA, 3, 3},
  };
  for (const TIntCase& c : ints) {
    (r->*c.Set)(c.Value);
    EXPECT_EQ((r->*c.Get)(), c.Stored) << c.Value;
    // The voxel size and the enabled state of the three passes are checked right after detail 9 is
    // set, before -1 turns them off.
    if (c.Set == &TCompositeRenderer::SetGlobalIllumDetail && c.Value == 9) {
      EXPECT_EQ(dynamic_cast<TNorvaleRenderPassVoxelize*>(r->VoxelizeCtrl())->VoxelSize(), voxelSize);
      EXPECT_TRUE(r->VoxelizeCtrl()->GetEnabled());
      EXPECT_TRUE(r->GlobalIllumCtrl()->GetEnabled());
      EXPECT_TRUE(r->GlobalIllumBlurCtrl()->GetEnabled());
    }
  }
  EXPECT_FALSE(r->VoxelizeCtrl()->GetEnabled()) << "detail 0 switches the passes off";
  EXPECT_FALSE(r->GlobalIllumCtrl()->GetEnabled());
  struct TSingleCase {
    void (TCompositeRenderer::*Set)(Single);
    Single (TCompositeRenderer::*Get)() const;
    Single Value, Stored;
  };
  // Shadow strength caps at 10, reflection strength floors at 0, softness caps at 5, and
  // translucent distance stays within [1, 10000].
  const TSingleCase singles[] = {
      {&TCompositeRenderer::SetShadowStrength, &TCompositeRenderer::ShadowStrength, 20, 10},
      {&TCompositeRenderer::SetReflectionStrength, &TCompositeRenderer::ReflectionStrength, -1, 0},
      {&TCompositeRenderer::SetGlobalIllumSoftness, &TCompositeRenderer::GlobalIllumSoftness, 6, 5},
      {&TCompositeRenderer::SetTranslucentDistance, &TCompositeRenderer::TranslucentDistance, 0, 1},
      {&TCompositeRenderer::SetTranslucentDistance, &TCompositeRenderer::TranslucentDistance, 20000, 10000},
  };
  for (const TSingleCase& c : singles) {
    (r->*c.Set)(c.Value);
    EXPECT_EQ((r->*c.Get)(), c.Stored) << c.Value;
  }
  // The last translucent distance set, 20000 stored as 10000, must also reach the main context.
  EXPECT_EQ(viewport.MainContext()->TranslucentDistance(), 10000.0f);
  auto* gi = dynamic_cast<TNorvaleRenderPassGlobalIllum*>(r->GlobalIllumCtrl());
  ASSERT_NE(gi, nullptr);
  // The global-illumination pass must receive the clamped value, 10, not the 20 that was passed
  // in.
  r->SetShadowStrength(20);
  EXPECT_EQ(gi->ShadowStrength(), 10.0f);
  r->SetReflectionStrength(0.5f);
  EXPECT_EQ(gi->ReflectionStrength(), 0.5f);
  // Forwarded to the passes that exist.
  r->SetEmissiveBlur(20);
  EXPECT_EQ(composite->EmissiveBlur(), 15);
  EXPECT_EQ(emissive->BlurAmount(), 15.0f);
  // Saturation is forwarded to the composite pass; only its X component is compared.
  r->SetSaturation({0.5f, 0.25f, 0});
  EXPECT_EQ(composite->Saturation().X, 0.5f);
  // The FXAA level reaches the FXAA pass as its iteration count.
  r->SetFXAA(4);
  EXPECT_EQ(r->FXAACtrl()->GetIterations(), 4);
  // Defaults of a new renderer.
  TFakeViewport fresh(16, 16);
  EXPECT_EQ(fresh.Main()->GlobalIllumSoftness(), 1.0f);
  EXPECT_EQ(fresh.Main()->ShadowStrength(), 0.4f);
  EXPECT_EQ(fresh.Main()->FXAA(), 1);
  EXPECT_EQ(fresh.Main()->TranslucentDistance(), 10.0f);
}

// Composite on a renderer built without a composite pass must throw rtl::Exception with exactly
// this message. If the call returns normally, FAIL reports it.
TEST_F(Renderers, CompositeWithoutACompositePassRaises) {
  TFakeViewport viewport(16, 16, 1, {F::IgnoreCompositeCtrl});
  const TRenderContext rc = viewport.MakeRenderContext();
  try {
    viewport.Main()->Composite(&rc);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "renderer do not contain composite render-pass");
  }
}

// A forward renderer built with null and empty arguments has no context, so both Begin calls
// return false and Size reports 64 by 64. Apply must then create the context and the albedo
// texture.
TEST_F(Renderers, RenderersWithoutAContextDoNothing) {
  TForwardRenderer renderer("bare", nullptr, {}, nullptr);
  EXPECT_EQ(renderer.SharedContext(), nullptr);
  EXPECT_FALSE(renderer.BeginOpaqueRendering());
  EXPECT_FALSE(renderer.BeginTranslucentRendering());
  EXPECT_EQ(renderer.Size(), (fmx::TPoint{64, 64}));
  renderer.Apply();  // a forward renderer builds its context at the first apply
  EXPECT_NE(renderer.SharedContext(), nullptr);
  EXPECT_NE(renderer.AlbedoTexture(), nullptr);
}
