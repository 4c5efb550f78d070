// The engine's 3D layers on the real render context: a text layer's ink lies inside its
// projected quad, the buffer reaches the screen without flips, depth writes follow Opaque,
// and a text layer repaints its buffer once per change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "Norvale.Layers.h"
#include "Norvale.Material.Phong.h"
#include "ViewportTestSupport.h"
#include "common/HeadlessViewport.h"
#include "context/GLEnvironment.h"
#include "rtl/Classes.h"

namespace nvtest {
namespace {

// A headless AWidth x AHeight form with a viewport seeing through its own camera at ACamera
// looking down +Z, no light.
struct TLayerScene : THeadlessViewport {
  TLayerScene(int AWidth, int AHeight, const fmx::TPoint3D& ACamera)
      : THeadlessViewport({.Size = AWidth, .Light = false, .Height = AHeight}) {
    Camera->Position()->SetPoint(ACamera);
  }
  // A form-owned layer in the viewport.
  template <class T>
  T* Add() {
    T* layer = rtl::Create<T>(Form.get());
    Viewport->AddObject(layer);
    return layer;
  }
};

// Farther from the background than the text's smoothed edges are.
bool IsInk(const TLayerScene& AScene, std::uint32_t APixel) {
  return !SameColour(APixel, AScene.Options.Background, 40);
}

TEST(LayersTest, TextInkStaysInsideTheProjectedQuad) {
  NV_REQUIRE_GL();
  TLayerScene s(128, 64, {1.5f, 0.175f, -4});
  auto* layer = s.Add<TNorvaleTextLayer3D>();
  layer->SetResolution(50);
  layer->SetSize(3, 0.35f, 0.01f);
  layer->SetColor(fmx::TAlphaColor(0xFFFFFFFF));
  layer->SetText("Hinge Joint");
  EXPECT_EQ(layer->Buffer()->Width(), 150);
  EXPECT_EQ(layer->Buffer()->Height(), 17);  // 0.35 as a single, times 50, rounded
  const auto& pixels = s.Draw();
  TWindowPoint lo = s.Project({0, 0, 0}), hi = lo;
  for (const fmx::TPoint3D& corner : {fmx::TPoint3D{3, 0, 0}, fmx::TPoint3D{3, 0.35f, 0}, fmx::TPoint3D{0, 0.35f, 0}}) {
    const TWindowPoint p = s.Project(corner);
    lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y)};
    hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y)};
  }
  ASSERT_GT(hi.X - lo.X, 40) << "the quad is large enough to read";
  int inside = 0, outside = 0, white = 0, clear = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) {
      const std::uint32_t p = s.Pixel(pixels, x, y);
      const bool in = x + 0.5f >= lo.X - 1 && x + 0.5f <= hi.X + 1 && y + 0.5f >= lo.Y - 1 && y + 0.5f <= hi.Y + 1;
      if (!IsInk(s, p)) {
        if (in) ++clear;
        continue;
      }
      ++(in ? inside : outside);
      if ((p & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && ((p >> 16) & 0xFF) > 200) ++white;
    }
  EXPECT_GT(inside, 20);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(white, 5) << "the text's own colour";
  EXPECT_GT(clear, inside / 4) << "the quad is transparent between the letters";
}

// Paints its buffer itself: red on the top half, blue on the bottom half.
class TTwoColourLayer : public TNorvaleLayer3D {
 public:
  using TNorvaleLayer3D::TNorvaleLayer3D;
  void PaintHalves() {
    Paint([](int, int AY, int AHeight) { return AY < AHeight / 2 ? 0xFFFF0000u : 0xFF0000FFu; });
  }
  // Pixel by pixel from AColour(x, y, height); 0 keeps the pixel.
  template <class F>
  void Paint(F AColour) {
    fmx::TBitmap* b = Buffer();
    fmx::TBitmapData data;
    ASSERT_TRUE(b->Map(fmx::TMapAccess::Write, data));
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x)
        if (const std::uint32_t c = AColour(x, y, b->Height())) data.SetPixel(x, y, fmx::TAlphaColor(c));
    b->Unmap(data);
    BufferChanged();
  }

 protected:
  bool AutoUpdatesBuffer() const override { return false; }
};

TEST(LayersTest, BufferTopIsOnTopOfTheQuad) {
  NV_REQUIRE_GL();
  TLayerScene s(64, 64, {1, 1, -3});
  auto* layer = s.Add<TTwoColourLayer>();
  layer->SetResolution(16);
  layer->SetSize(2, 2, 0.01f);
  layer->SetOpaque(true);
  layer->PaintHalves();
  const auto& halves = s.Draw();
  const TWindowPoint top = s.Project({1, 0.5f, 0}), bottom = s.Project({1, 1.5f, 0});
  ASSERT_LT(top.Y, bottom.Y) << "the layer's y runs down the screen";
  const std::uint32_t upper = s.Pixel(halves, static_cast<int>(top.X), static_cast<int>(top.Y));
  const std::uint32_t lower = s.Pixel(halves, static_cast<int>(bottom.X), static_cast<int>(bottom.Y));
  EXPECT_GT((upper >> 16) & 0xFF, 200u) << std::hex << upper;
  EXPECT_LT(upper & 0xFF, 60u) << std::hex << upper;
  EXPECT_GT(lower & 0xFF, 200u) << std::hex << lower;
  EXPECT_LT((lower >> 16) & 0xFF, 60u) << std::hex << lower;
  // Left and right are not swapped either: a left half painted green shows on the left.
  const int half = layer->Buffer()->Width() / 2;
  layer->Paint([half](int AX, int, int) { return AX < half ? 0xFF00FF00u : 0u; });
  const auto& green = s.Draw();
  const TWindowPoint left = s.Project({0.5f, 1, 0}), right = s.Project({1.5f, 1, 0});
  EXPECT_LT(left.X, right.X);
  const std::uint32_t l = s.Pixel(green, static_cast<int>(left.X), static_cast<int>(left.Y));
  EXPECT_GT((l >> 8) & 0xFF, 200u) << std::hex << l;
  EXPECT_LT((l >> 16) & 0xFF, 60u) << std::hex << l;
}

TEST(LayersTest, DepthWritesFollowOpaque) {
  NV_REQUIRE_GL();
  TLayerScene s(32, 32, {0.5f, 0.5f, -3});
  auto* layer = s.Add<TTwoColourLayer>();
  layer->PaintHalves();
  bool seen = false, zWriteOff = false;
  layer->OnRender = [&](rtl::TObject*, fmx::TContext3D* AContext) {
    seen = true;
    zWriteOff = AContext->CurrentState(fmx::TContextState::csZWriteOff);
  };
  ASSERT_FALSE(layer->Opaque()) << "layers start translucent";
  s.Draw();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(zWriteOff);
  layer->SetOpaque(true);
  seen = false;
  s.Draw();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(zWriteOff);
}

class TCountingTextLayer : public TNorvaleTextLayer3D {
 public:
  using TNorvaleTextLayer3D::TNorvaleTextLayer3D;
  int Repaints = 0;
  void RepaintBuffer() override {
    ++Repaints;
    TNorvaleTextLayer3D::RepaintBuffer();
  }
};

TEST(LayersTest, OneRepaintPerTextChange) {
  NV_REQUIRE_GL();
  TLayerScene s(32, 32, {0.5f, 0.5f, -3});
  auto* layer = s.Add<TCountingTextLayer>();
  layer->Repaints = 0;
  layer->SetText("Hinge Joint");
  EXPECT_EQ(layer->Repaints, 1);
  layer->SetColor(fmx::TAlphaColor(0xFFFF0000));
  EXPECT_EQ(layer->Repaints, 2);
  // Frames do not paint the text again, nor does a change of the text object itself.
  s.Draw();
  s.Draw();
  layer->TextObject()->SetText("Slider Joint");
  s.Draw();
  EXPECT_EQ(layer->Repaints, 2);
  layer->UpdateBuffer();
  EXPECT_EQ(layer->Repaints, 3);
  layer->SetWidth(2);
  EXPECT_EQ(layer->Repaints, 4);
}

TEST(LayersTest, ShadingReplacesTheMaterialAndKeepsABuffer) {
  NV_REQUIRE_GL();
  rtl::TOwned<TNorvaleTextLayer3D> layer(rtl::Create<TNorvaleTextLayer3D>(nullptr));
  TNorvaleDefaultMaterialSource* flat = layer->MaterialSource();
  ASSERT_NE(flat, nullptr);
  EXPECT_FALSE(flat->GetUseLighting());
  EXPECT_EQ(layer->Buffer(), flat->FindBitmapByName("Texture0"));
  layer->SetShading(TNorvaleLayerShading::lsPhong);
  TNorvaleDefaultMaterialSource* phong = layer->MaterialSource();
  EXPECT_TRUE(rtl::Is<TNorvalePhongMaterialSource>(phong));
  EXPECT_TRUE(phong->GetUseLighting());
  EXPECT_TRUE(phong->GetUseTexture0());
  EXPECT_EQ(layer->Buffer(), phong->FindBitmapByName("Texture0"));
  EXPECT_EQ(layer->Buffer()->Width(), layer->LayerWidth());
  layer->SetText("lit");
}

TEST(LayersTest, ClassesAreRegistered) {
  for (const char* name : {"TNorvaleTextLayer3D", "TNorvaleLayer3D", "TNorvaleLayout3D"})
    EXPECT_NE(rtl::GetClass(name), nullptr) << name;
}

}  // namespace
}  // namespace nvtest
