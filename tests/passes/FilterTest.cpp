// FXAA and blur passes against CPU references of their filters.
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Norvale.Controller.Passes.CustomBlur.h"
#include "Norvale.Controller.Passes.EmissiveBlur.h"
#include "Norvale.Controller.Passes.FXAA.h"
#include "Norvale.Controller.Passes.GlobalIllumBlur.h"
#include "PassTestSupport.h"

using namespace Norvale;
using namespace nvtest;

namespace {

// Every test here starts with NV_REQUIRE_GL before any pass or texture is made.
class Filters : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

constexpr int W = 32, H = 32;

// An RGBA image of doubles, rows bottom-up like the textures.
struct TImage {
  // Starts as W * H transparent black pixels.
  std::vector<std::array<double, 4>> P = std::vector<std::array<double, 4>>(W * H);
  std::array<double, 4>& At(int AX, int AY) { return P[static_cast<size_t>(AY) * W + AX]; }
  const std::array<double, 4>& At(int AX, int AY) const { return P[static_cast<size_t>(AY) * W + AX]; }
  // Texel centres sit at (i + 0.5) / W: u = 0.5 gives px = 15.5, so x0 = 15 and fx = 0.5, an even
  // mix of texels 15 and 16. Indices past the edge are clamped, as clamp-to-edge sampling does.
  std::array<double, 4> Sample(double AU, double AV) const {  // bilinear, clamped to the edge
    const double px = AU * W - 0.5, py = AV * H - 0.5;
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    auto texel = [&](int AX, int AY) { return At(std::clamp(AX, 0, W - 1), std::clamp(AY, 0, H - 1)); };
    std::array<double, 4> r{};
    for (int i = 0; i < 4; ++i)
      r[i] = (texel(x0, y0)[i] * (1 - fx) + texel(x0 + 1, y0)[i] * fx) * (1 - fy) +
             (texel(x0, y0 + 1)[i] * (1 - fx) + texel(x0 + 1, y0 + 1)[i] * fx) * fy;
    return r;
  }
  // Each channel is scaled by 255 and rounded into BGRA, the layout MakeTexture is given.
  std::vector<std::uint32_t> Bytes() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : P)
      out.push_back(BGRA(static_cast<int>(std::lround(p[0] * 255)), static_cast<int>(std::lround(p[1] * 255)),
                         static_cast<int>(std::lround(p[2] * 255)), static_cast<int>(std::lround(p[3] * 255))));
    return out;
  }
  // Clamps to [0, 1] and rounds to steps of 1/255, as an 8-bit target stores the result, so each
  // reference iteration starts from what the GPU would keep.
  void Quantize() {
    for (auto& p : P)
      for (double& v : p) v = std::lround(std::clamp(v, 0.0, 1.0) * 255) / 255.0;
  }
};

// Rec. 601 luma weights.
double Luma(const std::array<double, 4>& AP) { return AP[0] * 0.299 + AP[1] * 0.587 + AP[2] * 0.114; }

// For each pixel: luma at the centre and four diagonal neighbours one texel away. A direction
// comes from their differences, is scaled by 1 / (smaller component + reduce) and clamped to 8
// texels. Result a averages two samples at -1/6 and +1/6 along it; b adds two at -1/2 and +1/2. b
// is kept unless its luma leaves the neighbours' range.
TImage FXAA(const TImage& AIn) {
  TImage out;
  const double ix = 1.0 / W, iy = 1.0 / H;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double u = (x + 0.5) / W, v = (y + 0.5) / H;
      const double nw = Luma(AIn.Sample(u - ix, v - iy)), ne = Luma(AIn.Sample(u + ix, v - iy));
      const double sw = Luma(AIn.Sample(u - ix, v + iy)), se = Luma(AIn.Sample(u + ix, v + iy));
      const double m = Luma(AIn.Sample(u, v));
      const double lumaMin = std::min({m, nw, ne, sw, se}), lumaMax = std::max({m, nw, ne, sw, se});
      // On a flat image every luma is equal, so dx = dy = 0, every sample falls on the centre and
      // the pixel is unchanged, as the flat-colour test expects.
      double dx = -((nw + ne) - (sw + se)), dy = (nw + sw) - (ne + se);
      // Keeps the divisor away from zero: an average luma of 1 gives 1/32, and black reaches the
      // floor of 1/128.
      const double reduce = std::max((nw + ne + sw + se) * 0.25 * (1.0 / 8), 1.0 / 128);
      const double rcp = 1.0 / (std::min(std::abs(dx), std::abs(dy)) + reduce);
      dx = std::clamp(dx * rcp, -8.0, 8.0) * ix;
      dy = std::clamp(dy * rcp, -8.0, 8.0) * iy;
      auto at = [&](double t) { return AIn.Sample(u + dx * t, v + dy * t); };
      std::array<double, 4> a{}, b{};
      for (int i = 0; i < 4; ++i) a[i] = 0.5 * (at(1.0 / 3 - 0.5)[i] + at(2.0 / 3 - 0.5)[i]);
      for (int i = 0; i < 4; ++i) b[i] = a[i] * 0.5 + 0.25 * (at(-0.5)[i] + at(0.5)[i]);
      const double lb = Luma(b);
      out.At(x, y) = (lb < lumaMin || lb > lumaMax) ? a : b;
    }
  out.Quantize();
  return out;
}

// A wedge opening to the right, symmetric about the middle row (the image reads the same
// either way up).
TImage Wedge() {
  // Rows 15 and 16 (|y - 15.5| = 0.5) are white from x = 2, and row 0 would need x > 31, so it has
  // none; everything else is (0.2, 0.1, 0).
  TImage image;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      image.At(x, y) = x > 2 * std::abs(y - 15.5) ? std::array<double, 4>{1, 1, 1, 1} : std::array<double, 4>{0.2, 0.1, 0.0, 1};
  return image;
}

// Runs APass once as the composite renderer would, on the viewport's context.
void Execute(TFakeViewport& AViewport, TNorvaleRenderPassController* APass) {
  rtl::TOwned<TRenderPass> instance(APass->CreateRenderPassInstance(AViewport.MainContext()));
  ASSERT_NE(instance, nullptr);
  const TRenderContext rc = AViewport.MakeRenderContext();
  AViewport.MainContext()->ExecuteRenderPass(instance.get(), &rc);
}

::testing::AssertionResult ImagesNear(const std::vector<std::uint32_t>& AActual, const TImage& AExpected, int AMargin,
                                      double ATolerance) {
  for (int y = AMargin; y < H - AMargin; ++y)
    for (int x = AMargin; x < W - AMargin; ++x) {
      const auto& e = AExpected.At(x, y);
      auto r = PixelNear(AActual[static_cast<size_t>(y) * W + x], {e[0], e[1], e[2], e[3]}, ATolerance);
      if (!r) return r << " at " << x << "," << y;
    }
  return ::testing::AssertionSuccess();
}

}  // namespace

// --- FXAA ------------------------------------------------------------------------------------

TEST_F(Filters, FXAAOfAFlatColourIsUnchanged) {
  TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassFXAA>(&viewport, "fxaa");
  rtl::TOwned<fmx::TTexture> input(MakeTexture(W, H, std::vector<std::uint32_t>(W * H, BGRA(90, 160, 30)), true));
  pass->SetCompositeInputTexture(input.get());
  Execute(viewport, pass);
  const std::vector<std::uint32_t> out = ReadTexture(pass->GetFinalOutputTexture());
  for (std::uint32_t p : out) ASSERT_TRUE(PixelNear(p, {90 / 255.0, 160 / 255.0, 30 / 255.0, 1}, 0.5 / 255));
  // The pass's renderer is attached to the viewport's main pass renderer.
  EXPECT_EQ(viewport.GetMainPassRenderer()->AttachedRenderer(), pass->Renderer());
}

TEST_F(Filters, FXAAOfAnEdgeAndItsIterationsMatchTheReference) {
  const TImage wedge = Wedge();
  // The reference applies FXAA as many times as the pass iterates, quantizing after each
  // iteration.
  for (Integer iterations : {1, 3}) {
    TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
    auto* pass = rtl::Create<TNorvaleRenderPassFXAA>(&viewport, "fxaa");
    rtl::TOwned<fmx::TTexture> input(MakeTexture(W, H, wedge.Bytes(), true));
    pass->SetCompositeInputTexture(input.get());
    pass->SetIterations(iterations);
    Execute(viewport, pass);
    TImage expected = wedge;
    for (int i = 0; i < iterations; ++i) expected = FXAA(expected);
    EXPECT_TRUE(ImagesNear(ReadTexture(pass->GetFinalOutputTexture()), expected, 1, 2.0 / 255)) << iterations;
    // The next frame starts again from the composite output.
    Execute(viewport, pass);
    EXPECT_TRUE(ImagesNear(ReadTexture(pass->GetFinalOutputTexture()), expected, 1, 2.0 / 255)) << iterations;
  }
}

// Applying the material with no input texture throws rtl::Exception with this message.
TEST_F(Filters, FXAAWithoutInputRaises) {
  TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
  rtl::TOwned<TFXAAMaterial> material(rtl::Create<TFXAAMaterial>(nullptr));
  try {
    material->Apply(viewport.MainContext());
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_STREQ(e.what(), "fxaa pass - input texture empty");
  }
}

// --- Blurs -----------------------------------------------------------------------------------

TEST_F(Filters, TheFastBlursImpulseResponseIsItsWeightTable) {
  TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassEmissiveBlur>(&viewport, "blur");
  pass->SetBlurType(TPassBlurType::FastBlur);
  // Ping-pong is off so the Horizontal mode chooses the shader; in ping-pong mode the iteration
  // would choose it.
  pass->SetPingPongMode(false);
  pass->SetIterations(1);
  pass->SetBlurMode(TPassBlurMode::Horizontal);
  pass->SetBlurAmount(1);  // one texel per tap
  std::vector<std::uint32_t> impulse(W * H, BGRA(0, 0, 0, 0));
  const int x0 = 14;
  // A one-pixel white column at x0 on every row, so row 16 shows the horizontal response alone.
  for (int y = 0; y < H; ++y) impulse[static_cast<size_t>(y) * W + x0] = BGRA(255, 255, 255, 255);
  rtl::TOwned<fmx::TTexture> input(MakeTexture(W, H, impulse));
  pass->SetEmissiveTexture(input.get());
  Execute(viewport, pass);
  const std::vector<std::uint32_t> out = ReadTexture(pass->GetFinalOutputTexture());
  // Output at x gathers input at x + k: the impulse at x0 shows weight k at x0 - k.
  for (int k = FastBlurFirstOffset; k <= 10; ++k) {
    const int x = x0 - k;
    const double w = FastBlurWeights[k - FastBlurFirstOffset];
    EXPECT_TRUE(PixelNear(out[16 * W + x], {w, w, w, w}, 1.0 / 255)) << k;
  }
  // Nine texels right of the impulse nothing is gathered, so the output stays zero there.
  EXPECT_TRUE(PixelNear(out[16 * W + x0 + 9], {0, 0, 0, 0}, 0.5 / 255));
}

TEST_F(Filters, AGaussianBlurOfAFlatColourStaysFlat) {
  TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassEmissiveBlur>(&viewport, "gauss");
  pass->SetBlurType(TPassBlurType::GaussianBlur);
  // Switching to Gaussian sets two iterations.
  EXPECT_EQ(pass->GetIterations(), 2);
  rtl::TOwned<fmx::TTexture> input(MakeTexture(W, H, std::vector<std::uint32_t>(W * H, BGRA(200, 100, 50)), true));
  pass->SetEmissiveTexture(input.get());
  Execute(viewport, pass);
  // A flat input stays flat only if the blur's weights sum to one.
  for (std::uint32_t p : ReadTexture(pass->GetFinalOutputTexture()))
    ASSERT_TRUE(PixelNear(p, {200 / 255.0, 100 / 255.0, 50 / 255.0, 1}, 1.0 / 255));
}

TEST_F(Filters, ARadialBlurOfAFlatColourGivesTheToneMappedColour) {
  TFakeViewport viewport(W, H, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassEmissiveBlur>(&viewport, "radial");
  pass->SetExposure(1.5f);
  rtl::TOwned<fmx::TTexture> input(MakeTexture(W, H, std::vector<std::uint32_t>(W * H, BGRA(40, 120, 200)), true));
  pass->SetEmissiveTexture(input.get());
  Execute(viewport, pass);
  auto tone = [](double c) {
    const double x = c * 257.0 / 241.0 * 1.5;  // the centre and 256 taps over 241, times the exposure
    // At c = 40 / 255, x ≈ 0.251, the curve gives ≈ 0.375 and the 1 / 2.2 power gives ≈ 0.641,
    // about 163 / 255.
    const double aces = std::clamp((x * (2.51 * x + 0.03)) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
    return std::pow(aces, 1 / 2.2);
  };
  const std::vector<std::uint32_t> out = ReadTexture(pass->GetFinalOutputTexture());
  EXPECT_TRUE(PixelNear(out[16 * W + 16], {tone(40 / 255.0), tone(120 / 255.0), tone(200 / 255.0), -1}, 1.5 / 255));
}

// The type sets the iteration count. Gaussian sets 2 and accepts changes, Radial fixes 1 and
// ignores SetIterations, and FastBlur sets 2. BlurAmount is capped at 15, and the
// global-illumination blur starts at amount 1.
TEST_F(Filters, BlurTypeAndIterationsAreCoupled) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "coupled");
  EXPECT_EQ(pass->GetIterations(), 1);
  EXPECT_TRUE(pass->PingPongMode());
  EXPECT_EQ(pass->BlurAmount(), 3.0f);
  EXPECT_EQ(pass->Exposure(), 1.0f);
  pass->SetBlurType(TPassBlurType::GaussianBlur);
  EXPECT_EQ(pass->GetIterations(), 2);
  pass->SetIterations(5);
  EXPECT_EQ(pass->GetIterations(), 5);
  pass->SetBlurType(TPassBlurType::RadialBlur);
  EXPECT_EQ(pass->GetIterations(), 1);
  pass->SetIterations(4);
  EXPECT_EQ(pass->GetIterations(), 1);
  pass->SetBlurType(TPassBlurType::FastBlur);
  EXPECT_EQ(pass->GetIterations(), 2);
  pass->SetBlurAmount(20);
  EXPECT_EQ(pass->BlurAmount(), 15.0f);
  auto* gi = rtl::Create<TNorvaleRenderPassGlobalIllumBlur>(&viewport, "gi");
  EXPECT_EQ(gi->BlurAmount(), 1.0f);
}

TEST_F(Filters, BlurUniformTable) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* pass = rtl::Create<TNorvaleRenderPassBlur>(&viewport, "uniforms");
  TBlurMaterial* m = pass->Material();
  rtl::TOwned<fmx::TTexture> texture(MakeTexture(64, 32, std::vector<std::uint32_t>(64 * 32, 0)));
  fmx::TContext3D* context = viewport.MainContext();  // 16 x 16
  struct TCase {
    TPassBlurMode Mode;
    Single Amount;
    bool WithTexture;
    Single Width;
    fmx::TVector3D Radius;
  };
  // The radius is 4 * amount texels over the texture's size: amount 2 on 64x32 gives 8/64 and
  // 8/32. Amount 0 gives 0, and with no texture the context's 16x16 is used, so amount 1 gives
  // 4/16.
  const TCase cases[] = {
      {TPassBlurMode::Horizontal, 2, true, 32, {8.0f / 64, 8.0f / 32, 0, 0}},
      {TPassBlurMode::Vertical, 2, true, 16, {8.0f / 64, 8.0f / 32, 0, 0}},
      {TPassBlurMode::Horizontal, 0, true, 32, {0, 0, 0, 0}},  // amount 0: width 32, radius 0
      {TPassBlurMode::Horizontal, 1, false, 32, {4.0f / 16, 4.0f / 16, 0, 0}},  // the context's size
  };
  for (const TCase& c : cases) {
    m->SetBlurMode(c.Mode);
    m->SetBlurAmount(c.Amount);
    fmx::TTexture* t = c.WithTexture ? texture.get() : nullptr;
    EXPECT_EQ(m->WidthFor(t).X, c.Width) << c.Amount;
    const fmx::TVector3D r = m->RadiusFor(t, context);
    EXPECT_FLOAT_EQ(r.X, c.Radius.X) << c.Amount;
    EXPECT_FLOAT_EQ(r.Y, c.Radius.Y) << c.Amount;
  }
  // Ping-pong chooses the shader by iteration, whatever the mode says.
  m->SetBlurType(TPassBlurType::FastBlur);
  m->SetBlurMode(TPassBlurMode::Vertical);
  pass->BlurSource()->SetIteration(0);
  const std::string even = m->ChosenPixelShader()->Name();
  pass->BlurSource()->SetIteration(1);
  const std::string odd = m->ChosenPixelShader()->Name();
  // rfind with position 0 tests the prefix only, whatever follows the dash in the name.
  EXPECT_EQ(even.rfind("CustomFastBlurH-", 0), 0u) << even;
  EXPECT_EQ(odd.rfind("CustomFastBlurV-", 0), 0u) << odd;
  // With ping-pong off the Vertical mode chooses the shader again, whatever the iteration.
  pass->SetPingPongMode(false);
  EXPECT_EQ(std::string(m->ChosenPixelShader()->Name()).rfind("CustomFastBlurV-", 0), 0u);
}

// The emissive and global-illumination blurs both throw the same message when applied without an
// input texture.
TEST_F(Filters, EmissiveAndGlobalIllumBlursWithoutInputRaise) {
  TFakeViewport viewport(16, 16, 1, {TRendererFlag::IgnoreCompositeCtrl});
  auto* emissive = rtl::Create<TNorvaleRenderPassEmissiveBlur>(&viewport, "e");
  auto* gi = rtl::Create<TNorvaleRenderPassGlobalIllumBlur>(&viewport, "g");
  for (TNorvaleRenderPassBlur* pass : {static_cast<TNorvaleRenderPassBlur*>(emissive), static_cast<TNorvaleRenderPassBlur*>(gi)}) {
    try {
      pass->Material()->Apply(viewport.MainContext());
      FAIL() << "no exception";
    } catch (const rtl::Exception& e) {
      EXPECT_STREQ(e.what(), "blur pass - input texture empty");
    }
  }
}
