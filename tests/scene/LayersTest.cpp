// The engine's 3D layers on the real render context: a text layer's ink lies inside its
// projected quad, the buffer reaches the screen without flips, depth writes follow Opaque,
// and a text layer repaints its buffer once per change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "Norvale.Context.h"
#include "Norvale.Layers.h"
#include "Norvale.Material.Phong.h"
#include "ViewportTestSupport.h"
#include "context/GLEnvironment.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"

namespace nvtest {
namespace {

constexpr std::uint32_t Background = 0xFF3366CC;

// A headless form with a viewport seeing through its own camera at (AX, AY, AZ) looking
// down +Z.
struct TLayerScene {
  rtl::TFakeClockScope Clock;
  rtl::TOwned<fmx::TForm> Form{rtl::Create<fmx::TForm>(nullptr)};
  TNorvaleViewport* Viewport = nullptr;
  fmx::TCamera* Camera = nullptr;
  TLayerScene(int AWidth, int AHeight, const fmx::TPoint3D& ACamera) {
    Form->SetClientSize(AWidth, AHeight);
    Viewport = rtl::Create<TNorvaleViewport>(Form.get());
    Viewport->SetColor(fmx::TAlphaColor(Background));
    Camera = rtl::Create<fmx::TCamera>(Form.get());
    Viewport->AddObject(Camera);
    Camera->Position()->SetPoint(ACamera);
    Viewport->SetCamera(Camera);
    Viewport->SetUsingDesignCamera(false);
  }
  TNorvaleContext* Context() const { return dynamic_cast<TNorvaleContext*>(Viewport->GetContext()); }
  void Frame() { Viewport->DoOnFrameTimer(nullptr); }
  std::uint32_t Pixel(int AX, int AY) const {
    const fmx::TBitmap* b = Viewport->Bitmap();
    return b->Pixels()[static_cast<size_t>(AY) * static_cast<size_t>(b->Width()) + static_cast<size_t>(AX)];
  }
  // The world point on the screen, computed here from the frame's camera and projection.
  fmx::TPointF Project(const fmx::TPoint3D& APoint) const {
    TNorvaleContext* c = Context();
    const fmx::TVector3D clip =
        fmx::TVector3D::Create(APoint, 1) * (c->CurrentCameraMatrix() * c->CurrentProjectionMatrix());
    const Single x = clip.X / clip.W, y = clip.Y / clip.W;
    return fmx::TPointF::Create((x + 1) / 2 * static_cast<Single>(c->Width()),
                                (1 - y) / 2 * static_cast<Single>(c->Height()));
  }
};

bool IsInk(std::uint32_t APixel) {
  for (int shift : {0, 8, 16}) {
    const int a = (APixel >> shift) & 0xFF, e = (Background >> shift) & 0xFF;
    if (std::abs(a - e) > 40) return true;
  }
  return false;
}

TEST(LayersTest, TextInkStaysInsideTheProjectedQuad) {
  NV_REQUIRE_GL();
  TLayerScene s(128, 64, {1.5f, 0.175f, -4});
  auto* layer = rtl::Create<TNorvaleTextLayer3D>(s.Form.get());
  s.Viewport->AddObject(layer);
  layer->SetResolution(50);
  layer->SetSize(3, 0.35f, 0.01f);
  layer->SetColor(fmx::TAlphaColor(0xFFFFFFFF));
  layer->SetText("Hinge Joint");
  EXPECT_EQ(layer->Buffer()->Width(), 150);
  EXPECT_EQ(layer->Buffer()->Height(), 17);  // 0.35 as a single, times 50, rounded
  s.Frame();
  fmx::TPointF lo = s.Project({0, 0, 0}), hi = lo;
  for (const fmx::TPoint3D& corner : {fmx::TPoint3D{3, 0, 0}, fmx::TPoint3D{3, 0.35f, 0}, fmx::TPoint3D{0, 0.35f, 0}}) {
    const fmx::TPointF p = s.Project(corner);
    lo = fmx::TPointF::Create(std::min(lo.X, p.X), std::min(lo.Y, p.Y));
    hi = fmx::TPointF::Create(std::max(hi.X, p.X), std::max(hi.Y, p.Y));
  }
  ASSERT_GT(hi.X - lo.X, 40) << "the quad is large enough to read";
  int inside = 0, outside = 0, white = 0, clear = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x) {
      const std::uint32_t p = s.Pixel(x, y);
      const bool in = x + 0.5f >= lo.X - 1 && x + 0.5f <= hi.X + 1 && y + 0.5f >= lo.Y - 1 && y + 0.5f <= hi.Y + 1;
      if (!IsInk(p)) {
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
  auto* layer = rtl::Create<TTwoColourLayer>(s.Form.get());
  s.Viewport->AddObject(layer);
  layer->SetResolution(16);
  layer->SetSize(2, 2, 0.01f);
  layer->SetOpaque(true);
  layer->PaintHalves();
  s.Frame();
  const fmx::TPointF top = s.Project({1, 0.5f, 0}), bottom = s.Project({1, 1.5f, 0});
  ASSERT_LT(top.Y, bottom.Y) << "the layer's y runs down the screen";
  const std::uint32_t upper = s.Pixel(static_cast<int>(top.X), static_cast<int>(top.Y));
  const std::uint32_t lower = s.Pixel(static_cast<int>(bottom.X), static_cast<int>(bottom.Y));
  EXPECT_GT((upper >> 16) & 0xFF, 200u) << std::hex << upper;
  EXPECT_LT(upper & 0xFF, 60u) << std::hex << upper;
  EXPECT_GT(lower & 0xFF, 200u) << std::hex << lower;
  EXPECT_LT((lower >> 16) & 0xFF, 60u) << std::hex << lower;
  // Left and right are not swapped either: a left half painted green shows on the left.
  const int half = layer->Buffer()->Width() / 2;
  layer->Paint([half](int AX, int, int) { return AX < half ? 0xFF00FF00u : 0u; });
  s.Frame();
  const fmx::TPointF left = s.Project({0.5f, 1, 0}), right = s.Project({1.5f, 1, 0});
  EXPECT_LT(left.X, right.X);
  const std::uint32_t l = s.Pixel(static_cast<int>(left.X), static_cast<int>(left.Y));
  EXPECT_GT((l >> 8) & 0xFF, 200u) << std::hex << l;
  EXPECT_LT((l >> 16) & 0xFF, 60u) << std::hex << l;
}

TEST(LayersTest, DepthWritesFollowOpaque) {
  NV_REQUIRE_GL();
  TLayerScene s(32, 32, {0.5f, 0.5f, -3});
  auto* layer = rtl::Create<TTwoColourLayer>(s.Form.get());
  s.Viewport->AddObject(layer);
  layer->PaintHalves();
  bool seen = false, zWriteOff = false;
  layer->OnRender = [&](rtl::TObject*, fmx::TContext3D* AContext) {
    seen = true;
    zWriteOff = AContext->CurrentState(fmx::TContextState::csZWriteOff);
  };
  ASSERT_FALSE(layer->Opaque()) << "layers start translucent";
  s.Frame();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(zWriteOff);
  layer->SetOpaque(true);
  seen = false;
  s.Frame();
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
  auto* layer = rtl::Create<TCountingTextLayer>(s.Form.get());
  s.Viewport->AddObject(layer);
  layer->Repaints = 0;
  layer->SetText("Hinge Joint");
  EXPECT_EQ(layer->Repaints, 1);
  layer->SetColor(fmx::TAlphaColor(0xFFFF0000));
  EXPECT_EQ(layer->Repaints, 2);
  // Frames do not paint the text again, nor does a change of the text object itself.
  s.Frame();
  s.Frame();
  layer->TextObject()->SetText("Slider Joint");
  s.Frame();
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
