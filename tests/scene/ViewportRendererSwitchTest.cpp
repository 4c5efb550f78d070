// The renderer of a shown viewport switched between frames: the next frame draws with the
// new renderer at the viewport's size, without waiting for a resize.
#include <gtest/gtest.h>

#include <cstdint>

#include "ViewportTestSupport.h"
#include "context/GLEnvironment.h"
#include "Norvale.Renderer.h"
#include "fmx/Forms.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"

namespace nvtest {
namespace {

// The viewport's background colour; after every frame the middle pixel of the bitmap is expected
// to show it.
constexpr std::uint32_t Clear = 0xFF3366CC;

// Compares the four bytes one by one at shifts 0, 8, 16 and 24, letting each differ by at most 2:
// an actual byte 0x80 (128) passes against an expected 0x82 (130), while 0x7F (127) fails.
bool PixelIs(std::uint32_t AActual, std::uint32_t AExpected) {
  for (int shift : {0, 8, 16, 24}) {
    const int a = (AActual >> shift) & 0xFF, e = (AExpected >> shift) & 0xFF;
    if (a < e - 2 || a > e + 2) return false;
  }
  return true;
}

}  // namespace

TEST(ViewportRendererSwitch, EachFrameAfterASwitchDrawsWithTheNewRenderer) {
  NV_REQUIRE_GL();
  rtl::TFakeClockScope clock;
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(64, 32);
  auto* viewport = rtl::Create<TNorvaleViewport>(form.get());
  viewport->SetColor(fmx::TAlphaColor(Clear));
  // One frame with the starting renderer is drawn first, so the first switch replaces a renderer
  // that has already drawn.
  viewport->DoOnFrameTimer(nullptr);
  for (TRendererType type : {TRendererType::LegacyRenderer, TRendererType::ForwardRenderer,
                             TRendererType::ForwardRenderer, TRendererType::LegacyRenderer,
                             TRendererType::ForwardRenderer}) {
    viewport->SetRendererType(type);
    EXPECT_NO_THROW(viewport->DoOnFrameTimer(nullptr)) << static_cast<int>(type);
    TRenderer* renderer = viewport->MainPassRenderer();
    ASSERT_NE(renderer, nullptr);
    // The renderer must already have the form's client size of 64 by 32 in this frame, even though
    // no resize happened after the switch.
    EXPECT_EQ(renderer->Size(), (fmx::TPoint{64, 32}));
    if (type == TRendererType::ForwardRenderer) {
      auto* composite = dynamic_cast<TCompositeRenderer*>(renderer);
      ASSERT_NE(composite, nullptr);
      EXPECT_NE(composite->DeferredCompositeCtrl(), nullptr);
      EXPECT_NE(composite->FXAACtrl(), nullptr);
    }
    const auto& pixels = viewport->Bitmap()->Pixels();
    // With rows of 64 pixels, index 16 * 64 + 32 = 1056 is row 16, column 32: the middle of the
    // 64-by-32 bitmap.
    EXPECT_TRUE(PixelIs(pixels[static_cast<size_t>(16 * 64 + 32)], Clear))
        << static_cast<int>(type) << " " << std::hex << pixels[static_cast<size_t>(16 * 64 + 32)];
  }
}

}  // namespace nvtest
