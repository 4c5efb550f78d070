// The engine's image filters: their registration with the framework's filter manager, the
// CPU side (matrices, output sizes, fold geometry) and the rendered pixels against CPU
// references of the per-pixel rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "FilterTestSupport.h"
#include "Norvale.Filter.Custom.h"
#include "context/GLEnvironment.h"
#include "fmx/Bitmaps.h"
#include "fmx/Filter.h"

using namespace Norvale;
using fmx::TPointF;

namespace {

// Creates a T with no owner and hands it to TOwned, so the object is freed when the returned
// holder goes out of scope.
template <class T>
rtl::TOwned<T> Make() {
  return rtl::TOwned<T>(rtl::Create<T>());
}

// --- Registration ---------------------------------------------------------------------------

struct TRegistered {
  std::string Category;
  // Each pair is a filter name and the PassCount its instance must report.
  std::vector<std::pair<std::string, int>> Filters;  // name, passes
};

// Categories, and the filters within each, are listed in the order the filter manager must report
// them; ExpectRegistry, the value table check and the context test all walk this list, eight
// filters in all.
const std::vector<TRegistered> ExpectedRegistry = {
    {"Geometry", {{"AffineTransform", 1}, {"PerspectiveTransform", 1}, {"Crop", 1}}},
    {"Blur", {{"GaussianBlur", 2}}},
    {"Style", {{"GlowFilter", 2}, {"InnerGlowFilter", 2}, {"ReflectionFilter", 1}}},
    {"Transition", {{"SwipeTransition", 1}}}};

// Checks the category list as a whole, then per category the number of classes, each class's name
// at its index, that FilterByName builds an instance of that very class, and its pass count; the
// ASSERTs here return only from this helper, not from the calling test.
void ExpectRegistry() {
  std::vector<std::string> categories;
  for (const auto& entry : ExpectedRegistry) categories.push_back(entry.Category);
  ASSERT_EQ(fmx::TFilterManager::Categories(), categories);
  for (const auto& entry : ExpectedRegistry) {
    const auto filters = fmx::TFilterManager::FiltersOfCategory(entry.Category);
    ASSERT_EQ(filters.size(), entry.Filters.size()) << entry.Category;
    for (std::size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i]->FilterAttr().Name, entry.Filters[i].first);
      // The instance from FilterByName is held by TOwned and freed at the end of each loop step.
      rtl::TOwned<fmx::TFilter> filter(fmx::TFilterManager::FilterByName(entry.Filters[i].first));
      ASSERT_TRUE(filter) << entry.Filters[i].first;
      EXPECT_EQ(filter->FilterClass(), filters[i]);
      EXPECT_EQ(filter->PassCount(), entry.Filters[i].second) << entry.Filters[i].first;
    }
  }
}

// The extra Other registration shows that ReregisterFilters replaces the registry instead of
// adding to it, and the second run shows that repeating it leaves the same eight filters with no
// duplicates.
TEST(FilterRegistration, StartUpListsTheEightFiltersInTheirCategories) {
  // Whatever was registered before goes.
  fmx::TFilterManager::RegisterFilter("Other", TNorvaleCropFilter::ClassRef());
  ReregisterFilters();
  ExpectRegistry();
  EXPECT_EQ(fmx::TFilterManager::FilterByName("Unknown"), nullptr);
  EXPECT_EQ(fmx::TFilterManager::FilterByName("Other"), nullptr);
  ReregisterFilters();
  ExpectRegistry();
}

// One expected value attribute: the filter and value names, the type, default, range and
// description.
struct TValueRow {
  std::string Filter, Value;
  fmx::TFilterValueType Type;
  fmx::TFilterValue Default, Min, Max;
  std::string Desc;
};

TEST(FilterRegistration, FilterAttrTablesAndDescriptions) {
  using T = fmx::TFilterValueType;
  // Every point value has the range 0..65535 in both coordinates.
  const TPointF lo{0, 0}, hi{65535, 65535};
  fmx::TBitmap* none = nullptr;
  // Colour values have zero as both Min and Max; bitmap values use null for default and range.
  const auto gold = fmx::TAlphaColor(0xFFFFD700), zero = fmx::TAlphaColor(0);
  const std::vector<TValueRow> rows = {
      {"AffineTransform", "Center", T::Point, TPointF{150, 150}, lo, hi, "The center point of the rotation."},
      {"AffineTransform", "Rotation", T::Float, 0.0f, -180.0f, 180.0f, "Rotation angle in degrees."},
      {"AffineTransform", "Scale", T::Float, 1.0f, 0.05f, 4.0f, "Scale value as floating."},
      {"PerspectiveTransform", "TopLeft", T::Point, TPointF{0, 0}, lo, hi, "Top left point of result transformation."},
      {"PerspectiveTransform", "TopRight", T::Point, TPointF{300, 0}, lo, hi, "Top right point of result transformation."},
      {"PerspectiveTransform", "BottomRight", T::Point, TPointF{350, 300}, lo, hi,
       "Bottom right point of result transformation."},
      {"PerspectiveTransform", "BottomLeft", T::Point, TPointF{0, 300}, lo, hi,
       "Bottom left point of result transformation."},
      {"Crop", "LeftTop", T::Point, TPointF{0, 0}, lo, hi, "Left-top corner of cropping rect"},
      {"Crop", "RightBottom", T::Point, TPointF{150, 150}, lo, hi, ""},
      {"GaussianBlur", "BlurAmount", T::Float, 1.0f, 0.01f, 10.0f, "The GaussianBlur factor."},
      {"GlowFilter", "BlurAmount", T::Float, 0.7f, 0.01f, 10.0f, "The blur factor."},
      {"GlowFilter", "Color", T::Color, gold, zero, zero, "The glow color."},
      {"InnerGlowFilter", "BlurAmount", T::Float, 0.7f, 0.01f, 10.0f, "The blur factor."},
      {"InnerGlowFilter", "Color", T::Color, gold, zero, zero, "The glow color."},
      {"ReflectionFilter", "Opacity", T::Float, 1.0f, 0.0f, 1.0f, "The opacity of result image."},
      {"ReflectionFilter", "Length", T::Float, 0.5f, 0.0f, 1.0f, "The length of reflection."},
      {"SwipeTransition", "MousePoint", T::Point, TPointF{5, 5}, lo, hi, "The point of coursor"},
      {"SwipeTransition", "CornerPoint", T::Point, TPointF{0, 0}, lo, hi, "The point of corner"},
      {"SwipeTransition", "Deep", T::Float, 50.0f, 0.0f, 100.0f, "The deep of fold"},
      {"SwipeTransition", "Target", T::Bitmap, none, none, none, "Target desription"},
      {"SwipeTransition", "Back", T::Bitmap, none, none, none, "Back page texture"}};
  // Registration is redone first, so earlier tests cannot leave other classes behind.
  ReregisterFilters();
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    fmx::TFilterClass cls = fmx::TFilterManager::FilterClassByName(row.Filter);
    ASSERT_TRUE(cls) << row.Filter;
    const fmx::TFilterRec rec = cls->FilterAttr();
    // Values are looked up by name, so the table's order is not checked here but by the comparison
    // with all below.
    auto it = std::find_if(rec.Values.begin(), rec.Values.end(), [&](const auto& V) { return V.Name == row.Value; });
    ASSERT_NE(it, rec.Values.end()) << row.Filter << "." << row.Value;
    EXPECT_EQ(it->ValueType, row.Type) << row.Value;
    EXPECT_EQ(it->Default, row.Default) << row.Value;
    EXPECT_EQ(it->Min, row.Min) << row.Value;
    EXPECT_EQ(it->Max, row.Max) << row.Value;
    EXPECT_EQ(it->Desc, row.Desc) << row.Value;
    // seen keeps the table's order for that comparison.
    seen.push_back(row.Filter + "." + row.Value);
    // A new filter starts at the defaults.
    rtl::TOwned<fmx::TFilter> filter(cls->Create());
    // The index of the value in FilterAttr is reused for Values(), so a new instance must list its
    // values in the same order as its attributes.
    EXPECT_EQ(filter->Values()[static_cast<std::size_t>(it - rec.Values.begin())].Value, row.Default);
  }
  // Every value of every filter is in the table, in its order.
  std::vector<std::string> all;
  // Built in registry order from each class's own attribute list; equality with seen means the
  // table holds each value once, none is left out and the order matches.
  for (const auto& entry : ExpectedRegistry)
    for (const auto& [name, passes] : entry.Filters)
      for (const auto& value : fmx::TFilterManager::FilterClassByName(name)->FilterAttr().Values)
        all.push_back(name + "." + value.Name);
  EXPECT_EQ(all, seen);

  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"AffineTransform", "Applies an affine transform to an image."},
      {"PerspectiveTransform", "Applies an perspective transform to an image."},
      {"Crop", "The size and shape of the cropped image depend on the rectangle you specify."},
      {"GaussianBlur", "An effect that GaussianBlurs."},
      {"GlowFilter", "An effect that add glow."},
      {"InnerGlowFilter", "An effect that add glow."},
      {"ReflectionFilter", "An reflection effect."},
      {"SwipeTransition", "A swipe transition effect."}};
  // Each class's overall description must match character for character.
  for (const auto& [name, desc] : descriptions)
    EXPECT_EQ(fmx::TFilterManager::FilterClassByName(name)->FilterAttr().Desc, desc);
}

// For each filter, every pass i must have a pixel shader named as listed, whose GLSL source bytes
// equal the text FilterShaderText gives for that name.
TEST(FilterRegistration, ShadersFlagsAndValues) {
  ReregisterFilters();
  const std::vector<std::pair<std::string, std::vector<std::string>>> shaders = {
      {"AffineTransform", {"affine.fps"}},
      {"PerspectiveTransform", {"projective.fps"}},
      {"Crop", {"crop.fps"}},
      {"GaussianBlur", {"gaussianblurh.fps", "gaussianblurv.fps"}},
      {"GlowFilter", {"glowh.fps", "glowv.fps"}},
      {"InnerGlowFilter", {"innerglowh.fps", "innerglowv.fps"}},
      {"ReflectionFilter", {"Reflection.fps"}},
      {"SwipeTransition", {"SwipeFlatTransition.fps"}}};
  for (const auto& [name, names] : shaders) {
    rtl::TOwned<fmx::TFilter> filter(fmx::TFilterManager::FilterByName(name));
    for (std::size_t i = 0; i < names.size(); ++i) {
      fmx::TContextShader* shader = filter->Shader(static_cast<rtl::Integer>(i));
      ASSERT_TRUE(shader) << name;
      EXPECT_EQ(shader->Name(), names[i]);
      EXPECT_EQ(shader->Kind(), fmx::TContextShaderKind::PixelShader);
      const std::string text = FilterShaderText(names[i]);
      // rfind with start 0 is a prefix test: each text must begin with the version line ending in
      // CR LF.
      EXPECT_EQ(text.rfind("#version 430\r\n", 0), 0u) << names[i];
      EXPECT_EQ(shader->GetSourceByArch(fmx::TContextShaderArch::GLSL).Code,
                rtl::TBytes(text.begin(), text.end()));
      EXPECT_EQ(text.find("_Input") != std::string::npos, true);
    }
    // Only the affine and perspective transforms ask for antialiasing; Crop and the rest do not.
    EXPECT_EQ(filter->AntiAlias(), name == "AffineTransform" || name == "PerspectiveTransform") << name;
    // No filter names a second texture.
    EXPECT_EQ(filter->SecondTextureName(), "");
  }
  // The inner glow's second pass also carries the Mac source, which samples Original upside down.
  rtl::TOwned<fmx::TFilter> inner(fmx::TFilterManager::FilterByName("InnerGlowFilter"));
  // The Mac source of pass 1 must have as many variables as its GLSL source.
  const auto mac = inner->Shader(1)->GetSourceByArch(fmx::TContextShaderArch::Mac);
  EXPECT_EQ(std::string(mac.Code.begin(), mac.Code.end()), InnerGlowMacShaderText());
  EXPECT_NE(InnerGlowMacShaderText().find("texture(_Original, vec2(TEX0.x, 1.0 - TEX0.y))"), std::string::npos);
  EXPECT_EQ(mac.Variables.size(), inner->Shader(1)->GetSourceByArch(fmx::TContextShaderArch::GLSL).Variables.size());

  // Value access is typed: Center is a point, so reading it as a float throws, and so does writing
  // a name the filter lacks.
  rtl::TOwned<fmx::TFilter> affine(fmx::TFilterManager::FilterByName("AffineTransform"));
  affine->SetValueAsFloat("Rotation", 12);
  EXPECT_EQ(affine->ValueAsFloat("Rotation"), 12);
  EXPECT_THROW(affine->ValueAsFloat("Center"), fmx::EFilterException);
  EXPECT_THROW(affine->SetValueAsFloat("Nothing", 1), fmx::EFilterException);
}

// --- Matrices and output sizes ----------------------------------------------------------------

void ExpectMatrixNear(const TFilterMatrix& A, const TFilterMatrix& B, double ATolerance = 1e-5) {
  // Compares all nine elements one by one, naming the failing index.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(A.E[i], B.E[i], ATolerance) << "e" << i;
}

// E holds L(i, j) at index (j - 1) * 3 + (i - 1), so the translation L(3, 1), L(3, 2) sits at E[2]
// and E[5] and L(1, 3) at E[6]; points are row vectors multiplied on the left.
TEST(FilterMatrix, StorageOrderTransformAndInverse) {
  TFilterMatrix m = TFilterMatrix::Translation(3, 4);
  EXPECT_EQ(m.E[2], 3);
  EXPECT_EQ(m.E[5], 4);
  m.L(1, 3) = 0.5f;
  EXPECT_EQ(m.E[6], 0.5f);
  // w = 2 * 0.5 + 1 = 2 divides.
  const TPointF p = m.Transform({2, 0});
  // Before the divide x = 2 + 3 = 5 and y = 0 + 4 = 4, so the point comes out as (2.5, 2).
  EXPECT_FLOAT_EQ(p.X, 2.5f);
  EXPECT_FLOAT_EQ(p.Y, 2.0f);
  // The product applies the left matrix first.
  const TFilterMatrix ts = TFilterMatrix::Translation(1, 0) * TFilterMatrix::Scaling(2, 2);
  // (1, 1) is shifted to (2, 1), then scaled to (4, 2).
  EXPECT_FLOAT_EQ(ts.Transform({1, 1}).X, 4);
  const TFilterMatrix r = TFilterMatrix::Rotation(0.3f) * TFilterMatrix::Translation(5, -2) *
                          TFilterMatrix::Scaling(2, 3);
  ExpectMatrixNear(r * r.Inverse(), TFilterMatrix::Identity());
  // Inverse returns the identity for a matrix this close to singular, as it does for the all-zero
  // matrix below.
  TFilterMatrix tiny = TFilterMatrix::Scaling(1e-20f, 1e-21f);
  EXPECT_EQ(tiny.Inverse(), TFilterMatrix::Identity());
  EXPECT_EQ(TFilterMatrix{}.Inverse(), TFilterMatrix::Identity());
}

// Input size, the three values, and the output size CalcOutputSize must give.
struct TAffineCase {
  int W, H;
  TPointF Center;
  float Rotation, Scale;
  int OutW, OutH;
};

TEST(FilterGeometry, AffineOutputSizes) {
  // A 30 degree turn of 300 x 300 needs 300 * (cos 30 + sin 30) = 409.8, rounded to 410; scale 2
  // doubles each side; a quarter turn of 400 x 200 swaps the sides.
  const std::vector<TAffineCase> cases = {{300, 300, {150, 150}, 0, 1, 300, 300},
                                          {300, 300, {150, 150}, 30, 1, 410, 410},
                                          {300, 300, {150, 150}, 0, 2, 600, 600},
                                          {400, 200, {200, 100}, 90, 1, 200, 400}};
  for (const auto& c : cases) {
    auto f = Make<TNorvaleAffineFilter>();
    f->SetValueAsPoint("Center", c.Center);
    f->SetValueAsFloat("Rotation", c.Rotation);
    f->SetValueAsFloat("Scale", c.Scale);
    // CalcOutputSize takes the input size and overwrites it with the output size.
    rtl::Integer w = c.W, h = c.H;
    f->CalcOutputSize(w, h);
    EXPECT_EQ(w, c.OutW) << c.Rotation << " " << c.Scale;
    EXPECT_EQ(h, c.OutH) << c.Rotation << " " << c.Scale;
    if (c.Rotation == 0 && c.Scale == 1) {
      ExpectMatrixNear(f->Matrix(), TFilterMatrix::Identity());
      ExpectMatrixNear(f->InvMatrix(), TFilterMatrix::Identity());
    }
    // The centre stays put (up to the rounding of the output size).
    if (c.Scale == 1) {
      // Matrix works in normalized coordinates, so 0.5 / OutW is half an output pixel.
      const TPointF p = f->Matrix().Transform({0.5f, 0.5f});
      EXPECT_NEAR(p.X, 0.5, 0.5 / c.OutW);
      EXPECT_NEAR(p.Y, 0.5, 0.5 / c.OutH);
    }
  }
}

TEST(FilterGeometry, PerspectiveAndCropOutputSizes) {
  // With the default corners (0, 0), (300, 0), (350, 300) and (0, 300) the output spans their
  // bounding box, 350 x 300.
  auto p = Make<TNorvalePerspectiveFilter>();
  rtl::Integer w = 300, h = 300;
  p->CalcOutputSize(w, h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 300);
  // The corners land on the unit square's image through M.
  const TPointF br = p->Matrix().Transform({1, 1});
  EXPECT_NEAR(br.X, 1.0, 1e-5);
  EXPECT_NEAR(br.Y, 1.0, 1e-5);

  // All four corners on one point: the transform collapses to the zero matrix, the output size to
  // 0 x 0, and its inverse falls back to the identity.
  for (const char* name : {"TopLeft", "TopRight", "BottomRight", "BottomLeft"}) p->SetValueAsPoint(name, {20, 20});
  w = 300, h = 300;
  p->CalcTransform(w, h);
  EXPECT_EQ(p->Matrix(), TFilterMatrix{});
  p->CalcOutputSize(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(p->InvMatrix(), TFilterMatrix::Identity());

  struct TCrop {
    TPointF LT, RB;
    int W, H;
  };
  // Cases: a plain 100 x 50 rectangle; the corners swapped, giving 0 x 0; and a width of 100.6
  // rounding to 101 while a bottom above the top gives a height of 0.
  for (const TCrop& c : {TCrop{{10, 10}, {110, 60}, 100, 50}, TCrop{{110, 60}, {10, 10}, 0, 0},
                         TCrop{{10, 10}, {110.6f, 9}, 101, 0}}) {
    auto crop = Make<TNorvaleCropFilter>();
    crop->SetValueAsPoint("LeftTop", c.LT);
    crop->SetValueAsPoint("RightBottom", c.RB);
    w = 300, h = 300;
    crop->CalcOutputSize(w, h);
    EXPECT_EQ(w, c.W);
    EXPECT_EQ(h, c.H);
  }
}

// In each case here A is the mouse point pulled 0.1 pixel off the image edge it lies on, and A1 is
// the image corner nearest CornerPoint; expected values are in pixels, the filter's in normalized
// units, hence the multiplication by W and H.
TEST(FilterGeometry, SwipeFold) {
  struct TSwipeCase {
    TPointF Mouse, Corner;
    TPointF A, A1;  // expected, in pixels
  };
  const float W = 200, H = 100;
  const std::vector<TSwipeCase> cases = {
      {{200, 30}, {190, 90}, {199.9f, 30}, {200, 100}},  // on the right edge
      {{0, 30}, {10, 10}, {0.1f, 30}, {0, 0}},           // on the left edge
      {{120, 100}, {160, 20}, {120, 99.9f}, {200, 0}},   // on the bottom edge; the corner snaps
      {{50, 0}, {40, 60}, {50, 0.1f}, {0, 100}}};
  for (const auto& c : cases) {
    auto s = Make<TNorvaleSwipeFilter>();
    s->SetValueAsPoint("MousePoint", c.Mouse);
    s->SetValueAsPoint("CornerPoint", c.Corner);
    rtl::Integer w = 200, h = 100;
    s->CalcOutputSize(w, h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    EXPECT_NEAR(s->APoint().X * W, c.A.X, 1e-3);
    EXPECT_NEAR(s->APoint().Y * H, c.A.Y, 1e-3);
    EXPECT_EQ(s->A1Point().X * W, c.A1.X);
    EXPECT_EQ(s->A1Point().Y * H, c.A1.Y);
    // K is 2 in every case, and Length is the default Deep of 50 divided by the width.
    EXPECT_FLOAT_EQ(s->K(), 2.0f);
    EXPECT_FLOAT_EQ(s->Length(), 50.0f / W);
    // The fold bisects A and A1: B and C lie on it, and its midpoint too.
    const TPointF line = s->LineAB();
    const TPointF m = (s->APoint() + s->A1Point()) / 2;
    // LineAB is read as slope and intercept: a point lies on the fold when line.X * x + line.Y
    // equals its y.
    EXPECT_NEAR(line.X * m.X + line.Y, m.Y, 1e-4);
    EXPECT_NEAR(line.X * s->BPoint().X + line.Y, s->BPoint().Y, 1e-4);
    EXPECT_NEAR(line.X * s->CPoint().X + line.Y, s->CPoint().Y, 1e-4);
    // B shares A1's column and C shares A1's row, so the fold meets the two image edges that run
    // through the corner.
    EXPECT_EQ(s->BPoint().X, s->A1Point().X);
    EXPECT_EQ(s->CPoint().Y, s->A1Point().Y);
  }
  // Early stops leave the geometry as it was: D.y = 0, and k = 0. At 2^24 pixels the
  // 0.1 pull off the edge is lost to rounding, so the mouse sits on the corner's row or column.
  const float big = 16777216.0f;
  for (const auto& [mouse, corner] : {std::pair{TPointF{big / 3, big}, TPointF{big, big}},
                                      std::pair{TPointF{big, big / 3}, TPointF{big, big}}}) {
    auto s = Make<TNorvaleSwipeFilter>();
    s->SetValueAsPoint("MousePoint", mouse);
    s->SetValueAsPoint("CornerPoint", corner);
    rtl::Integer w = 16777216, h = 16777216;
    s->CalcOutputSize(w, h);
    EXPECT_EQ(s->APoint(), TPointF{});
    EXPECT_EQ(s->LineAB(), TPointF{});
    EXPECT_EQ(s->K(), 0.0f);
  }
  // Nothing at all for an empty input.
  auto s = Make<TNorvaleSwipeFilter>();
  // A zero width stops the fold before any of it is computed, leaving K at 0.
  rtl::Integer w = 0, h = 10;
  s->CalcOutputSize(w, h);
  EXPECT_EQ(s->K(), 0.0f);
}

// --- Pixels ------------------------------------------------------------------------------------

using TRGBA = std::array<double, 4>;

// An image, rows top-down as in a bitmap, channels 0..1.
struct TImage {
  // Pixels are stored row by row, W per row, so At(x, y) is P[y * W + x].
  int W = 0, H = 0;
  std::vector<TRGBA> P;
  TImage() = default;
  TImage(int AW, int AH) : W(AW), H(AH), P(static_cast<std::size_t>(AW * AH)) {}
  TRGBA& At(int AX, int AY) { return P[static_cast<std::size_t>(AY * W + AX)]; }
  const TRGBA& At(int AX, int AY) const { return P[static_cast<std::size_t>(AY * W + AX)]; }

  // Reads the packed 32-bit pixels with alpha in the top byte, then red, green and blue, each
  // mapped from 0..255 to 0..1 in r, g, b, a order.
  static TImage Of(const fmx::TBitmap& B) {
    TImage img(B.Width(), B.Height());
    for (int i = 0; i < img.W * img.H; ++i) {
      const std::uint32_t c = B.Pixels()[static_cast<std::size_t>(i)];
      img.P[static_cast<std::size_t>(i)] = {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                                            (c >> 24) / 255.0};
    }
    return img;
  }
  // Clamps and rounds each channel to 0..255 when writing; the ASSERT on Map returns only from
  // this function.
  void ToBitmap(fmx::TBitmap& B) const {
    B.SetSize(W, H);
    fmx::TBitmapData data;
    ASSERT_TRUE(B.Map(fmx::TMapAccess::Write, data));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const TRGBA& p = At(x, y);
        const auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        data.SetPixel(x, y, fmx::MakeAlphaColor(q(p[0]), q(p[1]), q(p[2]), q(p[3])));
      }
    B.Unmap(data);
  }
  // Rounds in place to the 8-bit values a bitmap can hold, so a reference built from this image
  // matches what a bitmap round trip keeps.
  void Quantize() {
    for (auto& p : P)
      for (double& v : p) v = std::lround(std::clamp(v, 0.0, 1.0) * 255) / 255.0;
  }
  // The texture sampler: (s, t) with t = 0 at the bottom row, bilinear, repeating.
  TRGBA Sample(double AS, double AT) const {
    // Texel centres sit at (i + 0.5) / W, so the half-texel shift puts them on whole numbers: with
    // W = 4 and s = 0.5, px = 1.5 and texels 1 and 2 blend half and half.
    const double px = AS * W - 0.5, py = AT * H - 0.5;
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    const double fx = px - x0, fy = py - y0;
    const auto texel = [&](int AX, int AY) -> const TRGBA& {
      // The double modulo wraps negative indices too, so with W = 4 index -1 becomes 3; rows count
      // from the bottom, hence H - 1 - row.
      const int x = ((AX % W) + W) % W, row = ((AY % H) + H) % H;
      return At(x, H - 1 - row);
    };
    TRGBA r{};
    for (int i = 0; i < 4; ++i)
      r[i] = (texel(x0, y0)[i] * (1 - fx) + texel(x0 + 1, y0)[i] * fx) * (1 - fy) +
             (texel(x0, y0 + 1)[i] * (1 - fx) + texel(x0 + 1, y0 + 1)[i] * fx) * fy;
    return r;
  }
};

// A reference pass: the colour of output pixel (u, v) (v = 0 at the bottom); ASkip set for
// pixels too close to an edge of the rule to compare.
using TPassRule = std::function<TRGBA(double u, double v, bool& ASkip)>;

// Evaluates the rule at each pixel centre, with v flipped because rows run top-down: for AH = 4,
// row 0 gets v = 0.875.
TImage RunRule(int AW, int AH, const TPassRule& ARule, std::vector<bool>* ASkips = nullptr) {
  TImage out(AW, AH);
  // The skip mask, when wanted, is sized and cleared before the loop fills it per pixel.
  if (ASkips) ASkips->assign(static_cast<std::size_t>(AW * AH), false);
  for (int y = 0; y < AH; ++y)
    for (int x = 0; x < AW; ++x) {
      bool skip = false;
      out.At(x, y) = ARule((x + 0.5) / AW, 1 - (y + 0.5) / AH, skip);
      if (ASkips) (*ASkips)[static_cast<std::size_t>(y * AW + x)] = skip;
    }
  return out;
}

::testing::AssertionResult SameImage(const fmx::TBitmap& AActual, const TImage& AExpected,
                                     const std::vector<bool>& ASkips = {}) {
  // A size mismatch fails at once, before any pixel is read.
  if (AActual.Width() != AExpected.W || AActual.Height() != AExpected.H)
    return ::testing::AssertionFailure() << "size " << AActual.Width() << "x" << AActual.Height() << ", expected "
                                         << AExpected.W << "x" << AExpected.H;
  const TImage actual = TImage::Of(AActual);
  int bad = 0;
  std::string first;
  for (int y = 0; y < actual.H; ++y)
    for (int x = 0; x < actual.W; ++x) {
      if (!ASkips.empty() && ASkips[static_cast<std::size_t>(y * actual.W + x)]) continue;
      for (int c = 0; c < 4; ++c) {
        // Both sides are compared on the 0..255 scale; the expected value is clamped first, so a
        // reference above 1 compares as 255.
        const double a = actual.At(x, y)[c] * 255, e = std::clamp(AExpected.At(x, y)[c], 0.0, 1.0) * 255;
        // Up to 2 levels of difference pass; every channel beyond that is counted, and only the
        // first is described in the message.
        if (std::fabs(a - e) > 2.0) {
          if (bad++ == 0)
            first = "(" + std::to_string(x) + "," + std::to_string(y) + ") channel " + std::to_string(c) + ": " +
                    std::to_string(a) + " vs " + std::to_string(e);
        }
      }
    }
  if (bad) return ::testing::AssertionFailure() << bad << " channels differ, first " << first;
  return ::testing::AssertionSuccess();
}

// Top-left red, top-right green, bottom-left blue and bottom-right yellow, all opaque; the index
// adds 2 for the lower half and 1 for the right half.
TImage Quadrants(int AW, int AH) {
  TImage img(AW, AH);
  const TRGBA colours[4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  for (int y = 0; y < AH; ++y)
    for (int x = 0; x < AW; ++x) img.At(x, y) = colours[(y >= AH / 2 ? 2 : 0) + (x >= AW / 2 ? 1 : 0)];
  return img;
}

// Opaque gradients repeating every 64 pixels in red and green and every 32 steps along the
// diagonal in blue, quantized so the image survives the trip into a bitmap unchanged.
TImage Pattern(int AW, int AH) {
  TImage img(AW, AH);
  for (int y = 0; y < AH; ++y)
    for (int x = 0; x < AW; ++x)
      img.At(x, y) = {(x * 4 % 256) / 255.0, (y * 4 % 256) / 255.0, ((x + y) * 8 % 256) / 255.0, 1.0};
  img.Quantize();
  return img;
}

class FilterPixels : public ::testing::Test {
 protected:
  // Skips without GL, then frees the filter contexts and re-registers the filters before any test
  // renders.
  void SetUp() override {
    NV_REQUIRE_GL();
    nvtest::FreeFilterContextsBeforeGL();
    ReregisterFilters();
  }
  // Input is a member, so the bitmap passed to SetInput outlives each render in the test.
  fmx::TBitmap Input;
  rtl::TOwned<fmx::TFilter> Filter;
  // Replaces Filter with a new instance of the named filter, writes the image into Input and
  // returns the output bitmap the filter gives.
  fmx::TBitmap* Render(const char* AName, const TImage& AInput) {
    Filter.reset(fmx::TFilterManager::FilterByName(AName));
    AInput.ToBitmap(Input);
    Filter->SetInput(&Input);
    return Filter->Output();
  }
  fmx::TBitmap* Rerender() { return Filter->Output(); }
};

// The affine and perspective rule: output (u, v) through the inverse into the input.
TPassRule MatrixRule(const TImage& AIn, const TFilterMatrix& AInv, bool AProjective) {
  // AIn is captured by reference and must outlive the rule; the matrix is captured by value.
  return [&AIn, AInv, AProjective](double u, double v, bool& ASkip) -> TRGBA {
    // The matrices work with y running down from the top, so v is flipped here and py is flipped
    // back by 1 - py before sampling.
    const double cx = u, cy = 1 - v;
    double px = cx * AInv.L(1, 1) + cy * AInv.L(2, 1) + AInv.L(3, 1);
    double py = cx * AInv.L(1, 2) + cy * AInv.L(2, 2) + AInv.L(3, 2);
    if (AProjective) {
      // Projective matrices divide by the third coordinate; for the affine rule it is not
      // computed.
      const double z = cx * AInv.L(1, 3) + cy * AInv.L(2, 3) + AInv.L(3, 3);
      if (z != 1) px /= z, py /= z;
    }
    const double e = 1e-3;
    ASkip = std::fabs(px) < e || std::fabs(py) < e || std::fabs(px - 1) < e || std::fabs(py - 1) < e;
    // Source points outside the input come out fully transparent.
    if (px < 0 || px > 1 || py < 0 || py > 1) return {0, 0, 0, 0};
    return AIn.Sample(px, 1 - py);
  };
}

// Defaults of Rotation 0 and Scale 1 leave the affine output equal to the input; the perspective
// filter with its corners on the 48 x 40 input's corners does the same, reusing the Input bitmap
// Render filled.
TEST_F(FilterPixels, IdentityAffineAndPerspectiveReproduceTheInput) {
  const TImage in = Pattern(48, 40);
  EXPECT_TRUE(SameImage(*Render("AffineTransform", in), in));
  Filter.reset(fmx::TFilterManager::FilterByName("PerspectiveTransform"));
  Filter->SetValueAsPoint("TopRight", {48, 0});
  Filter->SetValueAsPoint("BottomRight", {48, 40});
  Filter->SetValueAsPoint("BottomLeft", {0, 40});
  Filter->SetInput(&Input);
  EXPECT_TRUE(SameImage(*Filter->Output(), in));
}

// A quarter turn about the centre moves the red top-left quadrant to the top right and the green
// top-right one to the bottom right, as the two spot checks show, before the full comparison with
// the CPU rule.
TEST_F(FilterPixels, AffineRotationMovesTheTopLeftQuadrantToTheTopRight) {
  const TImage in = Quadrants(64, 64);
  Filter.reset(fmx::TFilterManager::FilterByName("AffineTransform"));
  Filter->SetValueAsPoint("Center", {32, 32});
  Filter->SetValueAsFloat("Rotation", 90);
  in.ToBitmap(Input);
  Filter->SetInput(&Input);
  const fmx::TBitmap& out = *Filter->Output();
  ASSERT_EQ(out.Width(), 64);
  ASSERT_EQ(out.Height(), 64);
  const TImage got = TImage::Of(out);
  EXPECT_EQ(got.At(48, 16), in.At(16, 16));  // top-left colour, now top right
  EXPECT_EQ(got.At(48, 48), in.At(48, 16));
  std::vector<bool> skips;
  const auto* affine = static_cast<TNorvaleAffineFilter*>(Filter.get());
  const TImage expected = RunRule(64, 64, MatrixRule(in, affine->InvMatrix(), false), &skips);
  EXPECT_TRUE(SameImage(out, expected, skips));
}

TEST_F(FilterPixels, PerspectiveCornersLandOnTheirPoints) {
  const TImage in = Quadrants(60, 60);
  Filter.reset(fmx::TFilterManager::FilterByName("PerspectiveTransform"));
  // The default corners for 300 x 300, scaled to 60 x 60.
  Filter->SetValueAsPoint("TopRight", {60, 0});
  Filter->SetValueAsPoint("BottomRight", {70, 60});
  Filter->SetValueAsPoint("BottomLeft", {0, 60});
  in.ToBitmap(Input);
  Filter->SetInput(&Input);
  const fmx::TBitmap& out = *Filter->Output();
  // The output spans the corners' bounding box: 70 wide from BottomRight, 60 high.
  ASSERT_EQ(out.Width(), 70);
  ASSERT_EQ(out.Height(), 60);
  const TImage got = TImage::Of(out);
  // Each input corner's colour beside its corner point.
  EXPECT_EQ(got.At(2, 2), in.At(0, 0));
  EXPECT_EQ(got.At(56, 2), in.At(59, 0));
  EXPECT_EQ(got.At(66, 57), in.At(59, 59));
  EXPECT_EQ(got.At(2, 57), in.At(0, 59));
  // Right of the top-right corner nothing is drawn.
  EXPECT_EQ(got.At(69, 1)[3], 0.0);
  std::vector<bool> skips;
  const auto* p = static_cast<TNorvalePerspectiveFilter*>(Filter.get());
  const TImage expected = RunRule(70, 60, MatrixRule(in, p->InvMatrix(), true), &skips);
  EXPECT_TRUE(SameImage(out, expected, skips));
}

TEST_F(FilterPixels, CropShowsItsRectangleUpright) {
  const TImage in = Pattern(64, 64);
  Filter.reset(fmx::TFilterManager::FilterByName("Crop"));
  // The rectangle (8, 16) to (40, 40) gives a 32 x 24 output whose pixel (x, y) is input pixel (x
  // + 8, y + 16).
  Filter->SetValueAsPoint("LeftTop", {8, 16});
  Filter->SetValueAsPoint("RightBottom", {40, 40});
  in.ToBitmap(Input);
  Filter->SetInput(&Input);
  TImage expected(32, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) expected.At(x, y) = in.At(x + 8, y + 16);
  EXPECT_TRUE(SameImage(*Filter->Output(), expected));
  // Inside out: an empty bitmap.
  Filter->SetValueAsPoint("RightBottom", {4, 4});
  EXPECT_TRUE(Filter->Output()->IsEmpty());
}

// The separable rules: ATaps (offset, weight) along one axis of the input.
TImage Separable(const TImage& AIn, double AWidth, bool AVertical, const std::vector<std::pair<int, double>>& ATaps,
                 const std::function<TRGBA(const TRGBA& ASum, double u, double v)>& AOut) {
  // Each tap samples at its offset times one input pixel along the chosen axis, with the
  // coordinate clamped into 0..1, and adds its weighted colour; AOut then turns the sum into the
  // pixel.
  return RunRule(AIn.W, AIn.H, [&](double u, double v, bool&) {
    TRGBA sum{};
    for (const auto& [k, w] : ATaps) {
      double s = u, t = v;
      double& axis = AVertical ? t : s;
      axis = std::clamp(axis + k / AWidth, 0.0, 1.0);
      const TRGBA c = AIn.Sample(s, t);
      for (int i = 0; i < 4; ++i) sum[i] += c[i] * w;
    }
    return AOut(sum, u, v);
  });
}

std::vector<std::pair<int, double>> GaussianTaps() {
  std::vector<std::pair<int, double>> taps;
  // Nineteen taps: table entries 0 to 18 at offsets -9 to 9, since k - 1 shifts each offset one
  // step left of k.
  for (int k = -8; k <= 10; ++k) taps.push_back({k - 1, GaussianBlurWeights[static_cast<std::size_t>(k + 8)]});
  return taps;
}

// Each pass scales a constant image by the sum of the weights, so two passes scale it by that sum
// squared.
TEST_F(FilterPixels, GaussianBlurKeepsAConstantImageAndSpreadsAPointSymmetrically) {
  TImage flat(40, 40);
  for (auto& p : flat.P) p = {0.4, 0.6, 0.2, 1.0};
  flat.Quantize();
  double sum = 0;
  for (double w : GaussianBlurWeights) sum += w;
  TImage flatExpected = flat;
  for (auto& p : flatExpected.P)
    for (double& v : p) v *= sum * sum;
  EXPECT_TRUE(SameImage(*Render("GaussianBlur", flat), flatExpected));

  TImage dot(40, 40);
  for (auto& p : dot.P) p = {0, 0, 0, 1};
  dot.At(20, 20) = {1, 1, 1, 1};
  const fmx::TBitmap& out = *Render("GaussianBlur", dot);
  const TImage got = TImage::Of(out);
  // The blur must be symmetric about the dot along both axes and the diagonal out to 10 pixels.
  for (int d = 1; d <= 10; ++d) {
    EXPECT_EQ(got.At(20 + d, 20), got.At(20 - d, 20)) << d;
    EXPECT_EQ(got.At(20, 20 + d), got.At(20, 20 - d)) << d;
    EXPECT_EQ(got.At(20 + d, 20 + d), got.At(20 - d, 20 - d)) << d;
  }
  EXPECT_GT(got.At(21, 20)[0], got.At(20, 20)[0]);  // the table's dip at the centre tap
  // The reference runs the horizontal pass, rounds it to 8 bits between the passes, then runs the
  // vertical pass over that.
  TImage pass0 = Separable(dot, 40, false, GaussianTaps(), [](const TRGBA& S, double, double) { return S; });
  pass0.Quantize();
  const TImage expected = Separable(pass0, 40, true, GaussianTaps(), [](const TRGBA& S, double, double) { return S; });
  EXPECT_TRUE(SameImage(out, expected));
}

std::vector<std::pair<int, double>> GlowTaps() {
  std::vector<std::pair<int, double>> taps;
  // Fifteen taps at offsets -7 to 7 with weights mirrored from GlowWeights[0..7].
  for (int k = -7; k <= 7; ++k) taps.push_back({k, GlowWeights[static_cast<std::size_t>(std::abs(k))]});
  return taps;
}

TEST_F(FilterPixels, GlowAndInnerGlowOfAnOpaqueSquare) {
  // An opaque 16 x 12 square at x 8..23, y 10..21 on a transparent background.
  TImage square(32, 32);
  for (int y = 10; y < 22; ++y)
    for (int x = 8; x < 24; ++x) square.At(x, y) = {0.2, 0.4, 0.8, 1.0};
  const fmx::TAlphaColor colour = fmx::MakeAlphaColor(0x20, 0xC0, 0xFF, 0xFF);
  const TRGBA fill{0x20 / 255.0, 0xC0 / 255.0, 1.0, 1.0};
  for (bool inner : {false, true}) {
    Filter.reset(fmx::TFilterManager::FilterByName(inner ? "InnerGlowFilter" : "GlowFilter"));
    Filter->SetValueAsFloat("BlurAmount", 2.0f / 3.0f);
    Filter->SetValueAsColor("Color", colour);
    square.ToBitmap(Input);
    Filter->SetInput(&Input);
    // The first pass keeps only the blurred alpha, inverted for the inner glow.
    TImage pass0 = Separable(square, 32, false, GlowTaps(), [inner](const TRGBA& S, double, double) {
      return TRGBA{0, 0, 0, inner ? 1 - S[3] : S[3]};
    });
    pass0.Quantize();
    const TImage expected = Separable(pass0, 32, true, GlowTaps(), [&](const TRGBA& S, double u, double v) {
      // The inner glow is also multiplied by the original alpha, so it shows only inside the
      // square; the outer glow uses 1.
      const double original = inner ? square.Sample(u, v)[3] : 1.0;
      TRGBA r;
      // Every channel of the glow colour, alpha included, is scaled by the blurred alpha, so
      // colour and coverage fall off together.
      for (int i = 0; i < 4; ++i) r[i] = fill[i] * S[3] * original;
      return r;
    });
    EXPECT_TRUE(SameImage(*Filter->Output(), expected)) << (inner ? "inner glow" : "glow");
  }
}

TEST_F(FilterPixels, ReflectionFadesTheFlippedImage) {
  const TImage in = Pattern(32, 40);
  for (float length : {0.5f, 0.0f}) {
    Filter.reset(fmx::TFilterManager::FilterByName("ReflectionFilter"));
    Filter->SetValueAsFloat("Opacity", 0.75f);
    Filter->SetValueAsFloat("Length", length);
    in.ToBitmap(Input);
    Filter->SetInput(&Input);
    // The input is flipped vertically and faded: t grows from 0 at the top to 1 at Length of the
    // height down, and the result is scaled by 1 - t and the opacity 0.75; Length 0 makes t 1
    // everywhere.
    const TImage expected = RunRule(32, 40, [&](double u, double v, bool&) {
      const TRGBA c = in.Sample(u, 1 - v);
      const double t = length > 0 ? std::clamp((1 - v) / length, 0.0, 1.0) : 1.0;
      TRGBA r;
      for (int i = 0; i < 4; ++i) r[i] = c[i] * (1 - t) * 0.75;
      return r;
    });
    const fmx::TBitmap& out = *Filter->Output();
    EXPECT_TRUE(SameImage(out, expected)) << length;
    const TImage got = TImage::Of(out);
    // Rows from Length * 40 down are fully transparent: rows 20 to 39 for Length 0.5 and the whole
    // image for 0.
    for (int y = static_cast<int>(length * 40); y < 40; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(got.At(x, y)[3], 0.0) << x << "," << y;
    if (length > 0) {
      // The top row is the input's bottom row, faded by Opacity (and the first step of the fade).
      const double t = (0.5 / 40) / length;
      for (int x = 0; x < 32; ++x) EXPECT_NEAR(got.At(x, 0)[0], in.At(x, 39)[0] * 0.75 * (1 - t), 2.0 / 255);
    }
  }
}

TEST_F(FilterPixels, SwipeShowsInputFlapAndTarget) {
  // Solid red input, green target and blue back make the source of each region plain from its
  // colour.
  TImage input(64, 64), target(64, 64), back(64, 64);
  for (auto& p : input.P) p = {1, 0, 0, 1};
  for (auto& p : target.P) p = {0, 1, 0, 1};
  for (auto& p : back.P) p = {0, 0, 1, 1};
  fmx::TBitmap targetBitmap, backBitmap;
  target.ToBitmap(targetBitmap);
  back.ToBitmap(backBitmap);
  Filter.reset(fmx::TFilterManager::FilterByName("SwipeTransition"));
  Filter->SetValueAsPoint("MousePoint", {48, 48});
  Filter->SetValueAsPoint("CornerPoint", {64, 64});
  // With Deep 0 the flap is expected in the pure back colour.
  Filter->SetValueAsFloat("Deep", 0);
  Filter->SetValueAsBitmap("Target", &targetBitmap);
  Filter->SetValueAsBitmap("Back", &backBitmap);
  input.ToBitmap(Input);
  Filter->SetInput(&Input);
  const TImage got = TImage::Of(*Filter->Output());
  ASSERT_EQ(got.W, 64);
  const TRGBA red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1};
  EXPECT_EQ(got.At(5, 5), red);      // the page
  EXPECT_EQ(got.At(40, 60), red);    // beside the flap
  EXPECT_EQ(got.At(52, 52), blue);   // the flap between the mouse and the fold
  EXPECT_EQ(got.At(58, 50), blue);
  EXPECT_EQ(got.At(60, 60), green);  // the lifted corner
  EXPECT_EQ(got.At(63, 58), green);
}

// --- Contexts ----------------------------------------------------------------------------------

TEST(FilterContexts, FiltersMadeAndFreedInNumbers) {
  NV_REQUIRE_GL();
  nvtest::FreeFilterContextsBeforeGL();
  ReregisterFilters();
  fmx::TBitmap input(24, 16);
  input.Clear(fmx::TAlphaColor(0xFF808080));
  // Forty rounds create and free all eight filters; only rounds 0, 10, 20 and 30 render, with
  // Crop's RightBottom.x set to 10 + round so it asks for a different size each time.
  for (int round = 0; round < 40; ++round) {
    for (const auto& entry : ExpectedRegistry)
      for (const auto& [name, passes] : entry.Filters) {
        rtl::TOwned<fmx::TFilter> filter(fmx::TFilterManager::FilterByName(name));
        if (round % 10 != 0) continue;
        filter->SetInput(&input);
        if (name == "Crop") filter->SetValueAsPoint("RightBottom", {10.0f + round, 8});
        EXPECT_NO_THROW(filter->Output()) << name;
      }
  }
  // However many filters and sizes were used, at most eight contexts stay in the list.
  EXPECT_LE(fmx::TFilterManager::ContextListCount(), 8);
}

TEST(FilterContexts, FilterContextResizedToNothingAndBack) {
  NV_REQUIRE_GL();
  nvtest::FreeFilterContextsBeforeGL();
  ReregisterFilters();
  // ResizeContext sets the size of the shared filter context; 0 x 0 drops it, and resizing again
  // creates one.
  fmx::TFilterManager::ResizeContext(20, 12);
  fmx::TContext3D* context = fmx::TFilterManager::FilterContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->Width(), 20);
  EXPECT_EQ(context->Height(), 12);
  fmx::TFilterManager::ResizeContext(0, 0);
  EXPECT_EQ(fmx::TFilterManager::FilterContext(), nullptr);
  fmx::TFilterManager::ResizeContext(20, 12);
  ASSERT_TRUE(fmx::TFilterManager::FilterContext());
  // A render of that size draws its first pass in the filter context.
  rtl::TOwned<fmx::TFilter> filter(fmx::TFilterManager::FilterByName("ReflectionFilter"));
  fmx::TBitmap input(20, 12);
  input.Clear(fmx::TAlphaColor(0xFF00FF00));
  filter->SetInput(&input);
  const fmx::TBitmap& out = *filter->Output();
  // For 20 x 12 and 0, TargetContext gives the filter context itself.
  EXPECT_EQ(fmx::TFilterManager::TargetContext(20, 12, 0), fmx::TFilterManager::FilterContext());
  EXPECT_EQ(out.Width(), 20);
  // ResetContextList empties the context list but leaves the filter context in place.
  fmx::TFilterManager::ResetContextList();
  EXPECT_EQ(fmx::TFilterManager::ContextListCount(), 0);
  EXPECT_TRUE(fmx::TFilterManager::FilterContext());
  // Left alive for the end of the process.
}

}  // namespace
