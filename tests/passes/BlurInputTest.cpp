// What a blur pass filters: with an input pass, the ping-pong pair filters the input
// horizontally and that result vertically; without one, the image the renderer produced
// before the pass (never the pass's own target).
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class BlurInput : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

// A pass whose output is a texture the test gives.
class TTexturePass : public TCountingPass {
 public:
  using TCountingPass::TCountingPass;
  fmx::TTexture* Output = nullptr;
  fmx::TTexture* GetOutputTexture() override { return Output; }
};

void Execute(TFakeViewport& AViewport, TNorvaleRenderPassController* APass) {
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(AViewport.MainContext()));
  ASSERT_NE(instance, nullptr);
  const TRenderContext rc = AViewport.MakeRenderContext();
  AViewport.MainContext()->ExecuteRenderPass(instance.get(), &rc);
}

constexpr int N = 32;  // square: with BlurAmount 1 both directions step one texel

using TPlane = std::vector<double>;  // one channel, rows bottom-up

// The separable filter of AType along x or y, as the shaders sample (nearest texels, clamped
// to the edge), then stored in 8 bits.
TPlane Filter(const TPlane& AIn, TPassBlurType AType, bool AHorizontal) {
  std::vector<std::pair<int, double>> taps;
  if (AType == TPassBlurType::FastBlur) {
    for (int k = 0; k < 19; ++k) taps.emplace_back(FastBlurFirstOffset + k, FastBlurWeights[k]);
  } else {
    const double sigma = 7.0, pi = 3.14159265;
    auto gauss = [&](double x) { return 1.0 / (2 * pi * sigma * sigma) * std::exp(-(x * x) / (2 * sigma * sigma)); };
    double total = 0;
    for (int k = -17; k <= 17; ++k) total += gauss(k) + gauss(k + 1);
    for (int k = -17; k <= 17; ++k) taps.emplace_back(k, (gauss(k) + gauss(k + 1)) / total);
  }
  TPlane out(AIn.size());
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      double sum = 0;
      for (const auto& [k, w] : taps) {
        const int sx = AHorizontal ? std::clamp(x + k, 0, N - 1) : x;
        const int sy = AHorizontal ? y : std::clamp(y + k, 0, N - 1);
        sum += AIn[static_cast<size_t>(sy) * N + sx] * w;
      }
      out[static_cast<size_t>(y) * N + x] = std::lround(std::clamp(sum, 0.0, 1.0) * 255) / 255.0;
    }
  return out;
}

}  // namespace

// A white square on black, blurred by the fast and the Gaussian kind in ping-pong: the result
// is the vertical filter of the horizontally filtered square, so the square spreads as far
// along its rows as along its columns.
TEST_F(BlurInput, ThePingPongPairFiltersTheInputPassHorizontallyThenVertically) {
  TPlane square(N * N, 0.0);
  for (int y = 12; y < 20; ++y)
    for (int x = 12; x < 20; ++x) square[static_cast<size_t>(y) * N + x] = 1.0;
  std::vector<std::uint32_t> pixels;
  for (double v : square) pixels.push_back(v > 0 ? BGRA(255, 255, 255, 255) : BGRA(0, 0, 0, 255));
  for (TPassBlurType type : {TPassBlurType::FastBlur, TPassBlurType::GaussianBlur}) {
    TFakeViewport viewport(N, N, 1, {TRendererFlag::IgnoreCompositeCtrl});
    rtl::TOwned<fmx::TTexture> input(MakeTexture(N, N, pixels));
    auto* source = rtl::Create<TTexturePass>(&viewport, "source");
    source->Output = input.get();
    auto* blur = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "blur");
    blur->SetBlurType(type);
    blur->SetBlurAmount(1);
    ASSERT_EQ(blur->GetIterations(), 2);
    blur->SetInputPass(source);
    Execute(viewport, blur);
    const TPlane expected = Filter(Filter(square, type, true), type, false);
    const std::vector<std::uint32_t> out = ReadTexture(blur->GetFinalOutputTexture());
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const double e = expected[static_cast<size_t>(y) * N + x];
        ASSERT_TRUE(PixelNear(out[static_cast<size_t>(y) * N + x], {e, e, e, -1}, 1.5 / 255))
            << static_cast<int>(type) << " at " << x << "," << y;
      }
    // Spread along the middle row as far as along the middle column.
    EXPECT_NEAR(Channel(out[16 * N + 25], 0), Channel(out[25 * N + 16], 0), 1) << static_cast<int>(type);
    EXPECT_GT(Channel(out[16 * N + 22], 0), 0) << static_cast<int>(type);
  }
}

// Without an input pass every kind filters the image the renderer produced before the pass:
// a flat colour stays flat (the radial kind tone-maps it), never the transparent black of
// the target being drawn.
TEST_F(BlurInput, WithoutAnInputPassTheRenderersImageBeforeThePassIsFiltered) {
  const std::array<int, 3> colour{40, 120, 200};
  auto tone = [](double c) {
    const double x = c * 257.0 / 241.0;  // the centre and 256 taps over 241, exposure 1
    const double aces = std::clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
    return std::pow(aces, 1 / 2.2);
  };
  for (TPassBlurType type : {TPassBlurType::RadialBlur, TPassBlurType::FastBlur, TPassBlurType::GaussianBlur}) {
    TFakeViewport viewport(N, N, 1, {TRendererFlag::IgnoreCompositeCtrl});
    auto* blur = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "blur");
    blur->SetViewport(&viewport);
    blur->SetBlurType(type);
    // The main renderer's image: a flat colour.
    fmx::TTexture* image = viewport.GetMainPassRenderer()->CompositeTexture()->Texture();
    const std::vector<std::uint32_t> flat(N * N, BGRA(colour[0], colour[1], colour[2]));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(image->Handle()));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, N, N, GL_BGRA, GL_UNSIGNED_BYTE, flat.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    Execute(viewport, blur);
    const std::vector<std::uint32_t> out = ReadTexture(blur->GetFinalOutputTexture());
    std::array<double, 4> expected{};
    for (int i = 0; i < 3; ++i)
      expected[i] = type == TPassBlurType::RadialBlur ? tone(colour[i] / 255.0) : colour[i] / 255.0;
    expected[3] = -1;
    for (int y = 0; y < N; y += 5)
      for (int x = 0; x < N; x += 5)
        ASSERT_TRUE(PixelNear(out[static_cast<size_t>(y) * N + x], expected, 1.5 / 255))
            << static_cast<int>(type) << " at " << x << "," << y;
  }
}
