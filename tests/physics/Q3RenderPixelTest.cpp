// Physics debug drawing on the real render context: a box collider drawn into a small
// off-screen texture and checked through read-back pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Norvale.Context.Rendering.h"
#include "Norvale.Context.h"
#include "Norvale.Physics.Q3.Renderer.h"
#include "Norvale.Physics.h"
#include "Q3WorldSupport.h"
#include "context/GLEnvironment.h"
#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "fmx/Materials.h"
#include "fmx/Shaders.h"

using namespace Norvale;
using q3test::TWorld;

namespace {

constexpr int Size = 48;

// A pass that hands out the physics line material for every batch: the box's outline (its 36
// lines) and the outline of its world box.
class TLinePass : public rtl::TObject, public IRenderPassController {
 public:
  TPhysicsLineMaterial Material;

  bool GetEnabled() const override { return true; }
  void SetEnabled(bool) override {}
  void IncFrameCount() override {}
  bool RenderingSkipped() const override { return false; }
  void ResetSkippedRendering() override {}
  void BeginRenderPassRendering(fmx::TContext3D*, fmx::TAlphaColor, Single, rtl::Cardinal) override {}
  void EndRenderPassRendering(fmx::TContext3D*) override {}
  fmx::TPoint ComputeRenderingSize(fmx::TContext3D*, rtl::Integer AWidth, rtl::Integer AHeight) override {
    return {AWidth, AHeight};
  }
  rtl::TObject* GetShader() const override { return const_cast<TPhysicsLineMaterial*>(&Material); }
  bool IsPrimitivesKindSupported(fmx::TPrimitivesKind) const override { return true; }
  rtl::Integer GetIterations() const override { return 1; }
  TRenderPassRenderingProc GetRenderProc() const override { return TRenderPassRenderingProc::DefaultRendering; }
  TRenderPassMethod GetMethod() const override { return TRenderPassMethod::RenderListToFBO; }
  void RenderToContext(fmx::TContext3D*, fmx::TTexture*, const fmx::TRect&, const fmx::TPoint&) override {}
  fmx::TTexture* GetOutputTexture() override { return nullptr; }
};

// An engine context drawing into a texture of Size x Size pixels (context freed first).
class TTextureContext {
 public:
  TTextureContext() {
    FTexture.SetSize(Size, Size);
    FTexture.SetStyle({fmx::TTextureStyle::RenderTarget});
    FContext.reset(static_cast<TNorvaleContext*>(
        fmx::TContextManager::CreateFromTexture(&FTexture, fmx::TMultisample::None, true)));
  }
  TNorvaleContext* operator->() const { return FContext.get(); }
  TNorvaleContext* Get() const { return FContext.get(); }

  // The rendered image, rows top-down.
  rtl::TOwned<fmx::TBitmap> ReadBack() {
    rtl::TOwned<fmx::TBitmap> bitmap(rtl::Create<fmx::TBitmap>(Size, Size));
    FContext->CopyToBitmap(bitmap.get(), fmx::TRect::Create(0, 0, Size, Size));
    return bitmap;
  }

 private:
  fmx::TTexture FTexture;
  rtl::TOwned<TNorvaleContext> FContext;
};

std::uint32_t Pixel(const fmx::TBitmap& ABitmap, int AX, int AY) {
  return ABitmap.Pixels()[static_cast<size_t>(AY) * Size + AX];
}

// Where a world point lands in the read-back image (pixels, rows top-down).
fmx::TPointF ToPixel(TNorvaleContext* AContext, const TPoint3D& AWorld) {
  const fmx::TVector3D clip = fmx::TVector3D::Create(AWorld, 1) * AContext->CurrentModelViewProjectionMatrix();
  return {(clip.X / clip.W + 1) / 2 * Size, (1 - clip.Y / clip.W) / 2 * Size};
}

// A one-pixel line may land in the row or column next to its projected centre.
::testing::AssertionResult NearPixelHas(const fmx::TBitmap& ABitmap, const fmx::TPointF& AAt, std::uint32_t AColor) {
  const int cx = int(AAt.X), cy = int(AAt.Y);
  for (int y = cy - 1; y <= cy + 1; ++y)
    for (int x = cx - 1; x <= cx + 1; ++x)
      if (x >= 0 && y >= 0 && x < Size && y < Size && Pixel(ABitmap, x, y) == AColor) return ::testing::AssertionSuccess();
  char text[64];
  std::snprintf(text, sizeof text, "no %08X around (%d, %d), centre %08X", AColor, cx, cy, Pixel(ABitmap, cx, cy));
  return ::testing::AssertionFailure() << text;
}

TEST(Q3RenderPixel, WireBoxEdgesTakeThePenColourAndTheRestKeepsTheClearColour) {
  NV_REQUIRE_GL();
  TTextureContext ctx;
  TLinePass controller;
  rtl::TOwned<TRenderPass> pass(
      rtl::Create<TRenderPass>(static_cast<fmx::TContext3D*>(ctx.Get()), static_cast<rtl::TObject*>(&controller)));
  // A cube of half size 1 turned 45 degrees about z: its front and back faces are diamonds,
  // each split by a vertical diagonal.
  TWorld w;
  TQ3Body* body = w.Body({});
  TQ3BoxCollider* box = TWorld::Box(body, {2, 2, 2}, q3test::Turned({}, {0, 0, 1}, 3.14159265f / 4));
  const TQ3Transform world = box->GetWorldTransform(body->GetTransform());
  TQ3Render pen{};
  pen.Context = ctx.Get();
  const std::uint32_t clear = 0xFF102030u;
  const std::uint32_t penColor = fmx::AlphaColorToCardinal(fmx::TAlphaColorF::Create(0.2f, 0.4f, 0.7f, 0.5f).ToAlphaColor());

  ASSERT_TRUE(ctx->BeginScene());
  // Looking down -z from 5 units in front of the box.
  ctx->SetCameraMatrix(fmx::TMatrix3D::CreateLookAtRH({0, 0, 6}, {0, 0, 0}, {0, 1, 0}));
  ctx->SetContextState(fmx::TContextState::csAlphaBlendOff);  // the pen colour lands as it is
  ctx->Clear(fmx::TAlphaColor(clear));
  ctx->BeginRenderPass(pass.get());
  box->Render(body->GetTransform(), true, &pen);
  ctx->EndRenderPass();
  ctx->EndScene();
  auto bitmap = ctx.ReadBack();
  auto at = [&](const TPoint3D& ALocal) { return ToPixel(ctx.Get(), TransformPoint(world, ALocal)); };

  // Edge midpoints (box coordinates) of the front face, the back face and a side.
  for (const TPoint3D& p : {TPoint3D{0, 1, 1}, TPoint3D{-1, 0, 1}, TPoint3D{0, -1, -1}, TPoint3D{1, 0, -1},
                            TPoint3D{1, 1, 0}})
    EXPECT_TRUE(NearPixelHas(*bitmap, at(p), penColor)) << p.X << ", " << p.Y << ", " << p.Z;
  // Inside the back face, away from its edges and from both face diagonals; and an image
  // corner, outside the box.
  for (const TPoint3D& p : {TPoint3D{-0.5f, 0.5f, -1}, TPoint3D{0.5f, -0.5f, -1}}) {
    const fmx::TPointF px = at(p);
    EXPECT_EQ(Pixel(*bitmap, int(px.X), int(px.Y)), clear) << p.X << ", " << p.Y << ", " << p.Z;
  }
  EXPECT_EQ(Pixel(*bitmap, 0, 0), clear);
}

}  // namespace
