// Frames of the demo window rendered headless at 1280 x 640 on the fake clock: A after 3 s
// idle, B and C 1 s and 4 s after START, D and E 1 s and 3 s after START is released.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DemoSupport.h"

namespace {

using namespace demotest;

using TFrame = std::vector<std::uint32_t>;
constexpr int Width = 1280, Height = 640;

struct TRgb {
  int R, G, B;
};
TRgb Rgb(std::uint32_t P) { return {int((P >> 16) & 0xFF), int((P >> 8) & 0xFF), int(P & 0xFF)}; }

// The material colours as the lighting leaves them: the hue decides, brightness varies.
bool IsCornflowerBlue(TRgb c) { return c.B > 60 && c.B > c.R + 40 && c.B > c.G + 20; }
bool IsYellowGreen(TRgb c) { return c.G > 60 && c.G > c.R + 15 && c.G > 2 * c.B; }
bool IsCoral(TRgb c) { return c.R > 80 && c.R > c.G + 50 && c.R > c.B + 70; }
bool IsWhite(TRgb c) { return c.R > 200 && c.G > 200 && c.B > 200; }

struct TCounts {
  int Blue = 0, Green = 0, Coral = 0, White = 0;
};
TCounts Count(const TFrame& AFrame) {
  TCounts n;
  for (std::uint32_t p : AFrame) {
    const TRgb c = Rgb(p);
    n.Blue += IsCornflowerBlue(c);
    n.Green += IsYellowGreen(c);
    n.Coral += IsCoral(c);
    n.White += IsWhite(c);
  }
  return n;
}

// The mean difference per channel over a square of side 2 ARadius + 1 around a point.
double RegionDifference(const TFrame& A, const TFrame& B, fmx::TPointF AAt, int ARadius) {
  double sum = 0;
  int n = 0;
  for (int y = int(AAt.Y) - ARadius; y <= int(AAt.Y) + ARadius; ++y)
    for (int x = int(AAt.X) - ARadius; x <= int(AAt.X) + ARadius; ++x) {
      if (x < 0 || y < 0 || x >= Width || y >= Height) continue;
      const TRgb a = Rgb(A[size_t(y) * Width + x]), b = Rgb(B[size_t(y) * Width + x]);
      sum += std::abs(a.R - b.R) + std::abs(a.G - b.G) + std::abs(a.B - b.B);
      n += 3;
    }
  return n ? sum / n : 0;
}

struct TFrameDemo : TDemo {
  TFrame Render(const char* AName) {
    Pump();
    Form->NorvaleViewport1->DoOnFrameTimer(nullptr);
    fmx::TBitmap* bitmap = Form->NorvaleViewport1->Bitmap();
    EXPECT_EQ(bitmap->Width(), Width);
    EXPECT_EQ(bitmap->Height(), Height);
    // Kept beside the test binary for a look at what was checked.
    bitmap->SaveToFile(std::string("demo-frame-") + AName + ".png");
    return bitmap->Pixels();
  }
};

TEST(DemoFrameTest, TheColoursShowAndOnlyTheDynamicPartsMove) {
  NV_REQUIRE_GL();
  TFrameDemo demo;
  TForm1* f = demo.Form.get();
  demo.Clock->Advance(3000);
  const TFrame a = demo.Render("A");
  // Where the bodies are at the start, through the camera of the frame just drawn.
  // (Joint7_Cube1 is left out: the fixed trio comes to rest on it, in front of its centre.)
  const std::vector<fmx::TControl3D*> statics = {f->Joint3_Cube1, f->Joint5_Cube1, f->Joint6_Cube1, f->Joint4_Post};
  const std::vector<fmx::TControl3D*> moving = {f->Joint1_Sphere2, f->Joint2_Sphere};
  std::vector<fmx::TPointF> staticAt, movingAt;
  for (auto* c : statics) staticAt.push_back(f->NorvaleViewport1->WorldToScreen(c->AbsolutePosition()));
  for (auto* c : moving) movingAt.push_back(f->NorvaleViewport1->WorldToScreen(c->AbsolutePosition()));

  demo.Click();
  demo.RunUntil(1.0);
  const TFrame b = demo.Render("B");
  demo.RunUntil(4.0);
  const TFrame c = demo.Render("C");
  demo.Click();  // released: the objects stay where they are
  ASSERT_FALSE(f->NorvalePhysicsSystem1->Active());
  demo.Clock->Advance(1000);
  const TFrame d = demo.Render("D");
  demo.Clock->Advance(2000);
  const TFrame e = demo.Render("E");

  const struct {
    const char* Name;
    const TFrame* Frame;
  } frames[] = {{"A", &a}, {"B", &b}, {"C", &c}, {"D", &d}, {"E", &e}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.Name);
    const TCounts n = Count(*frame.Frame);
    std::printf("frame %s: blue %d, yellow-green %d, coral %d, white %d\n", frame.Name, n.Blue, n.Green, n.Coral,
                n.White);
    // About half of what each frame shows (the labels are small at this distance).
    EXPECT_GT(n.Blue, 3500);
    EXPECT_GT(n.Green, 300);
    EXPECT_GT(n.Coral, 250);
    EXPECT_GT(n.White, 20);
  }
  for (size_t i = 0; i < statics.size(); ++i) {
    SCOPED_TRACE(statics[i]->Name());
    const double diff = RegionDifference(a, c, staticAt[i], 4);
    std::printf("static %s at (%.0f, %.0f): %.2f\n", statics[i]->Name().c_str(), staticAt[i].X, staticAt[i].Y, diff);
    EXPECT_LT(diff, 6.0);
  }
  for (size_t i = 0; i < moving.size(); ++i) {
    SCOPED_TRACE(moving[i]->Name());
    const double diff = RegionDifference(a, c, movingAt[i], 8);
    std::printf("dynamic %s at (%.0f, %.0f): %.2f\n", moving[i]->Name().c_str(), movingAt[i].X, movingAt[i].Y, diff);
    EXPECT_GT(diff, 20.0);
  }
  EXPECT_EQ(d, e) << "the poses are frozen after release";
}

// One frame handler draws every mesh and label once when frames come from the fixed frame rate
// (the demo's setting): the paint-out only shows the bitmap. Without the fixed frame rate the
// paint-out renders the scene itself, so a frame handler asked for by hand draws it twice; the
// frame benchmark keeps the demo's setting for that reason.
TEST(DemoFrameTest, AFrameDrawsEachMeshAndLabelOnceWithTheFixedFrameRate) {
  NV_REQUIRE_GL();
  const struct {
    bool FixedFrameRate;
    int Renders;
  } cases[] = {{true, 1}, {false, 2}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.FixedFrameRate ? "fixed frame rate" : "no fixed frame rate");
    TDemo demo(t.FixedFrameRate);
    ASSERT_EQ(demo->NorvaleViewport1->UseFixedFrameRate(), t.FixedFrameRate);
    demo->NorvaleViewport1->DoOnFrameTimer(nullptr);  // builds the render list
    std::vector<int> renders;
    std::vector<fmx::TControl3D*> drawn;
    for (fmx::TControl3D* control : demo->NorvaleViewport1->RenderingList())
      if (control->Visible() && (rtl::Is<TNorvaleMesh>(control) || rtl::Is<fmx::TCustomLayer3D>(control)))
        drawn.push_back(control);
    ASSERT_EQ(drawn.size(), 26u) << "19 meshes and 7 labels";
    renders.assign(drawn.size(), 0);
    for (size_t i = 0; i < drawn.size(); ++i)
      drawn[i]->OnRender = [&renders, i](rtl::TObject*, fmx::TContext3D*) { ++renders[i]; };
    demo->NorvaleViewport1->DoOnFrameTimer(nullptr);
    for (size_t i = 0; i < drawn.size(); ++i) EXPECT_EQ(renders[i], t.Renders) << drawn[i]->Name();
    for (fmx::TControl3D* control : drawn) control->OnRender = nullptr;
  }
}

}  // namespace
