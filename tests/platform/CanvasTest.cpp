// The Cairo canvas: scenes and the canvas lock, rectangles, strokes, bitmaps with opacity
// and filtering, text measured and drawn with wrapping and alignment, and the conversion
// between the bitmap's straight alpha and the premultiplied surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fmx/Bitmaps.h"
#include "fmx/CanvasLock.h"
#include "fmx/Graphics.h"
#include "rtl/Exceptions.h"
#include "rtl/Strings.h"

namespace {

using fmx::TAlphaColor;
using fmx::TRectF;
using fmx::TTextAlign;

// Pixels are stored row by row: (x, y) lies at y * Width + x, so (1, 1) in a 2-wide bitmap is
// element 3. The casts to size_t come before the multiply; coordinates are not checked and must
// lie inside the bitmap.
std::uint32_t Pixel(const fmx::TBitmap& ABitmap, int AX, int AY) {
  return ABitmap.Pixels()[static_cast<size_t>(AY) * static_cast<size_t>(ABitmap.Width()) + static_cast<size_t>(AX)];
}

// Draws with ABody inside one scene of the bitmap's canvas.
template <class F>
void Paint(fmx::TBitmap& ABitmap, F ABody) {
  fmx::TCanvas* canvas = ABitmap.Canvas();
  // If BeginScene fails, the ASSERT returns from Paint without running ABody or EndScene.
  ASSERT_TRUE(canvas->BeginScene());
  ABody(*canvas);
  canvas->EndScene();
}

TEST(CanvasTest, ScenesNestAndHoldTheCanvasLock) {
  fmx::TBitmap bitmap(8, 8);
  fmx::TCanvas* canvas = bitmap.Canvas();
  // Canvas() hands back the same object on each call, so the scene count below belongs to one
  // canvas.
  EXPECT_EQ(bitmap.Canvas(), canvas);
  // The lock count is shared by all canvases; the test needs it at zero before any scene starts.
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);
  ASSERT_TRUE(canvas->BeginScene());
  // Scenes nest: the second BeginScene raises the count to 2, and only the matching second
  // EndScene releases the lock.
  ASSERT_TRUE(canvas->BeginScene());
  EXPECT_EQ(canvas->BeginSceneCount(), 2);
  EXPECT_GT(fmx::TCanvasLock::LockCount(), 0);
  canvas->EndScene();
  canvas->EndScene();
  EXPECT_EQ(canvas->BeginSceneCount(), 0);
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);
  // With no scene open, drawing raises EInvalidOperation instead of touching the bitmap.
  EXPECT_THROW(canvas->FillRect(TRectF::Create(0, 0, 4, 4), 1), rtl::EInvalidOperation);
}

TEST(CanvasTest, FlushMakesTheDrawingReachTheBitmapDuringTheScene) {
  fmx::TBitmap bitmap(2, 2);
  fmx::TCanvas* canvas = bitmap.Canvas();
  ASSERT_TRUE(canvas->BeginScene());
  canvas->Fill()->SetColor(TAlphaColor(0xFF00FF00));
  canvas->FillRect(TRectF::Create(0, 0, 2, 2), 1);
  // During a scene, drawing goes to the surface first; the bitmap's own pixels still read 0 until
  // Flush.
  EXPECT_EQ(Pixel(bitmap, 1, 1), 0u);
  canvas->Flush();
  EXPECT_EQ(Pixel(bitmap, 1, 1), 0xFF00FF00u);
  canvas->EndScene();
}

TEST(CanvasTest, AnEmptyBitmapHasNoScene) {
  fmx::TBitmap bitmap;
  // A bitmap with no size has nothing to draw on: BeginScene returns false and leaves no lock
  // held.
  EXPECT_FALSE(bitmap.Canvas()->BeginScene());
  EXPECT_EQ(fmx::TCanvasLock::LockCount(), 0);
}

TEST(CanvasTest, FillRectKeepsStraightAlphaInTheBitmap) {
  fmx::TBitmap bitmap(4, 4);
  Paint(bitmap, [](fmx::TCanvas& C) {
    C.Fill()->SetColor(TAlphaColor(0xFFFF0000));
    // Opaque red drawn at opacity 0.5 gets alpha 0x80 while its red channel stays 0xFF once
    // converted back to straight alpha.
    C.FillRect(TRectF::Create(0, 0, 2, 4), 0.5f);
    C.Fill()->SetColor(TAlphaColor(0x80336699));
    C.FillRect(TRectF::Create(2, 0, 4, 4), 1);
  });
  // Half-transparent red, not premultiplied (0x80800000).
  EXPECT_EQ(Pixel(bitmap, 0, 0), 0x80FF0000u);
  // Premultiplied 8-bit channels lose up to a step or two of a colour with low alpha.
  const std::uint32_t p = Pixel(bitmap, 3, 3);
  // Alpha must be exact; each colour channel may drift. For example 0x33 = 51 scaled by 0x80/0xFF
  // is about 25.6, and stored as 25 or 26 it converts back to about 50 or 52.
  EXPECT_EQ(p >> 24, 0x80u);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 0x33, 2);
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 0x66, 2);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 0x99, 2);
}

TEST(CanvasTest, ExistingPixelsSurviveAScene) {
  fmx::TBitmap bitmap(2, 1);
  // The colour is set before the scene, so the empty scene converts these pixels to the
  // premultiplied surface and back again.
  bitmap.Clear(TAlphaColor(0x40C08020));
  Paint(bitmap, [](fmx::TCanvas&) {});
  // Premultiplied and back: within one step of rounding per channel.
  const std::uint32_t p = Pixel(bitmap, 1, 0);
  EXPECT_EQ(p >> 24, 0x40u);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 0xC0, 2);
  EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 0x80, 2);
  // Blue, the smallest channel at this low alpha, is given twice the tolerance of the others.
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 0x20, 4);
}

TEST(CanvasTest, DrawRectStrokesTheEdgesWithThicknessAndDash) {
  fmx::TBitmap solid(20, 20), dashed(20, 20);
  // Returns a drawing body that captures the dash by value, so each bitmap gets the same stroke
  // apart from its dash.
  auto draw = [](fmx::TStrokeDash ADash) {
    return [ADash](fmx::TCanvas& C) {
      C.Stroke()->SetColor(TAlphaColor(0xFF0000FF));
      C.Stroke()->SetThickness(2);
      C.Stroke()->SetDash(ADash);
      C.DrawRect(TRectF::Create(2, 2, 18, 18), 1);
    };
  };
  Paint(solid, draw(fmx::TStrokeDash::Solid));
  Paint(dashed, draw(fmx::TStrokeDash::Dash));
  // A 2-pixel line centred on y = 2 covers rows 1 and 2; the inside stays empty.
  for (int x = 2; x < 18; ++x) {
    EXPECT_EQ(Pixel(solid, x, 1), 0xFF0000FFu) << x;
    EXPECT_EQ(Pixel(solid, x, 2), 0xFF0000FFu) << x;
  }
  // Row 3 lies inside the rectangle and row 0 outside the 2-pixel line, so both must stay
  // untouched.
  EXPECT_EQ(Pixel(solid, 10, 3), 0u);
  EXPECT_EQ(Pixel(solid, 10, 0), 0u);
  // Dashes of 6 pixels on, 2 off along the top edge.
  int on = 0, off = 0;
  // Counts covered and uncovered pixels along row 1; the checks only ask for some of each, not the
  // exact dash lengths.
  for (int x = 2; x < 18; ++x) (Pixel(dashed, x, 1) == 0xFF0000FFu ? on : off) += 1;
  EXPECT_GT(on, 0);
  EXPECT_GT(off, 0);
}

TEST(CanvasTest, DrawBitmapScalesWithNearestOrInterpolatedPixels) {
  fmx::TBitmap source(2, 1);
  // The 2 by 1 source is red on the left and blue on the right, so the two scaling modes can be
  // told apart.
  source.Clear(TAlphaColor(0xFFFF0000));
  {
    fmx::TBitmapData data;
    ASSERT_TRUE(source.Map(fmx::TMapAccess::Write, data));
    data.SetPixel(1, 0, TAlphaColor(0xFF0000FF));
    source.Unmap(data);
  }
  fmx::TBitmap nearest(8, 1), smooth(8, 1);
  Paint(nearest, [&](fmx::TCanvas& C) {
    // Scaling 2 pixels to 8 is a factor of 4: with nearest sampling source pixel 0 fills x 0 to 3
    // and pixel 1 fills x 4 to 7.
    C.DrawBitmap(&source, TRectF::Create(0, 0, 2, 1), TRectF::Create(0, 0, 8, 1), 1, true);
  });
  Paint(smooth, [&](fmx::TCanvas& C) {
    C.DrawBitmap(&source, TRectF::Create(0, 0, 2, 1), TRectF::Create(0, 0, 8, 1), 1, false);
  });
  for (int x = 0; x < 4; ++x) EXPECT_EQ(Pixel(nearest, x, 0), 0xFFFF0000u) << x;
  for (int x = 4; x < 8; ++x) EXPECT_EQ(Pixel(nearest, x, 0), 0xFF0000FFu) << x;
  // Interpolation mixes the two colours in the middle, and keeps the ends pure.
  EXPECT_EQ(Pixel(smooth, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(Pixel(smooth, 7, 0), 0xFF0000FFu);
  const std::uint32_t middle = Pixel(smooth, 4, 0);
  // Both the red and the blue byte of the middle pixel are non-zero, so it holds a mix of the two
  // colours.
  EXPECT_GT((middle >> 16) & 0xFF, 0u);
  EXPECT_GT(middle & 0xFF, 0u);
}

TEST(CanvasTest, DrawBitmapBlendsWithItsOpacity) {
  fmx::TBitmap source(1, 1);
  source.Clear(TAlphaColor(0xFF000000));
  fmx::TBitmap target(1, 1);
  target.Clear(TAlphaColor(0xFFFFFFFF));
  Paint(target, [&](fmx::TCanvas& C) {
    // Opaque black at opacity 0.5 over opaque white: the result stays opaque and each channel ends
    // near 255 * 0.5, that is 128 within 1.
    C.DrawBitmap(&source, TRectF::Create(0, 0, 1, 1), TRectF::Create(0, 0, 1, 1), 0.5f, true);
  });
  const std::uint32_t p = Pixel(target, 0, 0);
  EXPECT_EQ(p >> 24, 0xFFu);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 128, 1);
}

// Every inked pixel of ABitmap lies in ARect grown by AMargin; returns how many there are.
int InkCount(const fmx::TBitmap& ABitmap, const TRectF& ARect, float AMargin, int& AOutside) {
  int ink = 0;
  AOutside = 0;
  for (int y = 0; y < ABitmap.Height(); ++y)
    for (int x = 0; x < ABitmap.Width(); ++x) {
      if ((Pixel(ABitmap, x, y) >> 24) == 0) continue;
      ++ink;
      // Pixel (x, y) covers [x, x+1) x [y, y+1).
      if (x + 1 <= ARect.Left - AMargin || x >= ARect.Right + AMargin || y + 1 <= ARect.Top - AMargin ||
          y >= ARect.Bottom + AMargin)
        ++AOutside;
    }
  return ink;
}

struct TAlignCase {
  TTextAlign Horz;
  TTextAlign Vert;
};

class TextAlignTest : public ::testing::TestWithParam<TAlignCase> {};

// MeasureText turns the copy of the box into the text's own rectangle using the same alignment
// that FillText uses, so every inked pixel must fall inside that rectangle give or take one pixel.
TEST_P(TextAlignTest, HingeJointInkStaysInsideItsMeasuredRectangle) {
  const TAlignCase c = GetParam();
  fmx::TBitmap bitmap(240, 80);
  const TRectF box = TRectF::Create(10, 10, 230, 70);
  TRectF measured = box;
  Paint(bitmap, [&](fmx::TCanvas& C) {
    C.Font()->SetSize(18);
    C.Fill()->SetColor(TAlphaColor(0xFF000000));
    // The false turns wrapping off and {} passes no text flags.
    C.MeasureText(measured, "Hinge Joint", false, {}, c.Horz, c.Vert);
    C.FillText(box, "Hinge Joint", false, 1, {}, c.Horz, c.Vert);
  });
  int outside = 0;
  const int ink = InkCount(bitmap, measured, 1, outside);
  EXPECT_GT(ink, 50);
  EXPECT_EQ(outside, 0);

  // The alignment places the measured rectangle in the box.
  const float eps = 0.01f;
  switch (c.Horz) {
    case TTextAlign::Leading: EXPECT_NEAR(measured.Left, box.Left, eps); break;
    case TTextAlign::Trailing: EXPECT_NEAR(measured.Right, box.Right, eps); break;
    case TTextAlign::Center:
      // Centred means the gap on the left equals the gap on the right.
      EXPECT_NEAR(measured.Left - box.Left, box.Right - measured.Right, eps);
      break;
  }
  switch (c.Vert) {
    case TTextAlign::Leading: EXPECT_NEAR(measured.Top, box.Top, eps); break;
    case TTextAlign::Trailing: EXPECT_NEAR(measured.Bottom, box.Bottom, eps); break;
    case TTextAlign::Center:
      EXPECT_NEAR(measured.Top - box.Top, box.Bottom - measured.Bottom, eps);
      break;
  }
  // The text must be narrower than the 220-wide box; otherwise each alignment would give the same
  // rectangle and these checks would prove nothing.
  EXPECT_GT(measured.Width(), 60);
  EXPECT_LT(measured.Width(), box.Width());
}

INSTANTIATE_TEST_SUITE_P(AllAlignments, TextAlignTest,
                         ::testing::Values(TAlignCase{TTextAlign::Leading, TTextAlign::Leading},
                                           TAlignCase{TTextAlign::Leading, TTextAlign::Center},
                                           TAlignCase{TTextAlign::Leading, TTextAlign::Trailing},
                                           TAlignCase{TTextAlign::Center, TTextAlign::Leading},
                                           TAlignCase{TTextAlign::Center, TTextAlign::Center},
                                           TAlignCase{TTextAlign::Center, TTextAlign::Trailing},
                                           TAlignCase{TTextAlign::Trailing, TTextAlign::Leading},
                                           TAlignCase{TTextAlign::Trailing, TTextAlign::Center},
                                           TAlignCase{TTextAlign::Trailing, TTextAlign::Trailing}));

TEST(TextAlignTest, RightToLeftSwapsLeadingAndTrailing) {
  fmx::TBitmap bitmap(10, 10);
  fmx::TCanvas* canvas = bitmap.Canvas();
  const TRectF box = TRectF::Create(0, 0, 300, 40);
  TRectF measured = box;
  // No scene is started; measuring does not need one. With the RightToLeft flag, Leading puts the
  // text against the right edge of the box.
  canvas->MeasureText(measured, "Hinge Joint", false, {fmx::TFillTextFlag::RightToLeft}, TTextAlign::Leading,
                      TTextAlign::Leading);
  EXPECT_NEAR(measured.Right, box.Right, 0.01f);
}

TEST(TextWrapTest, WrappedTextBreaksAtSpaces) {
  fmx::TBitmap bitmap(10, 10);
  fmx::TCanvas* canvas = bitmap.Canvas();
  const std::string text = "alpha beta gamma delta epsilon";
  const std::vector<std::string> words = rtl::SplitString(text, " ");
  // Widths that hold one, two and three words (plus a little).
  for (int perLine : {1, 2, 3}) {
    float width = 0;
    // The width is the widest run of perLine consecutive words, so every such run fits on one
    // line.
    for (size_t i = 0; i + static_cast<size_t>(perLine) <= words.size(); ++i) {
      std::string joined = words[i];
      for (int k = 1; k < perLine; ++k) joined += " " + words[i + static_cast<size_t>(k)];
      width = std::max(width, canvas->TextWidth(joined));
    }
    // The extra 0.5 leaves slack for rounding, and the 500-unit height holds every line.
    const auto lines = canvas->LayoutText(TRectF::Create(0, 0, width + 0.5f, 500), text, true, {},
                                          TTextAlign::Leading, TTextAlign::Leading);
    std::string rejoined;
    for (const auto& line : lines) {
      EXPECT_LE(line.Rect.Width(), width + 0.5f) << line.Text;
      EXPECT_FALSE(line.Text.empty());
      EXPECT_NE(line.Text.front(), ' ');
      EXPECT_NE(line.Text.back(), ' ');
      // Whole words only.
      for (const std::string& w : rtl::SplitString(line.Text, " "))
        EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;
      // The text has single spaces, so joining the lines with one space must give it back, which
      // shows no word was dropped, split or reordered.
      rejoined += (rejoined.empty() ? "" : " ") + line.Text;
    }
    EXPECT_EQ(rejoined, text);
    EXPECT_LE(lines.size(), words.size());
    // At least ceil(5 / perLine) lines: for perLine 2 that is (5 + 1) / 2 = 3.
    EXPECT_GE(lines.size(), (words.size() + static_cast<size_t>(perLine) - 1) / static_cast<size_t>(perLine));
  }
}

TEST(TextWrapTest, LineBreaksAndOverlongWords) {
  fmx::TBitmap bitmap(10, 10);
  fmx::TCanvas* canvas = bitmap.Canvas();
  // "\r\n" counts as one break and "\n\n" makes an empty line between two and three, giving four
  // lines; the empty line still takes vertical space.
  const auto breaks = canvas->LayoutText(TRectF::Create(0, 0, 1000, 500), "one\r\ntwo\n\nthree", false, {},
                                         TTextAlign::Leading, TTextAlign::Leading);
  ASSERT_EQ(breaks.size(), 4u);
  EXPECT_EQ(breaks[1].Text, "two");
  EXPECT_EQ(breaks[2].Text, "");
  EXPECT_GT(breaks[3].Rect.Top, breaks[2].Rect.Top);
  // The box is exactly as wide as "abc", so a word with no spaces that is too long for the line is
  // cut into three pieces of "abc".
  const float narrow = canvas->TextWidth("abc");
  const auto pieces = canvas->LayoutText(TRectF::Create(0, 0, narrow, 500), "abcabcabc", true, {},
                                         TTextAlign::Leading, TTextAlign::Leading);
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& p : pieces) EXPECT_EQ(p.Text, "abc");
}

TEST(TextWrapTest, WrappedTextInkStaysInItsMeasuredRectangle) {
  fmx::TBitmap bitmap(120, 200);
  const TRectF box = TRectF::Create(5, 5, 115, 195);
  TRectF measured = box;
  const std::string text = "Ball And Socket Joint Stiff Spring Joint";
  Paint(bitmap, [&](fmx::TCanvas& C) {
    C.MeasureText(measured, text, true, {}, TTextAlign::Center, TTextAlign::Center);
    C.FillText(box, text, true, 1, {}, TTextAlign::Center, TTextAlign::Center);
  });
  int outside = 0;
  EXPECT_GT(InkCount(bitmap, measured, 1, outside), 50);
  EXPECT_EQ(outside, 0);
  // A measured height above two line heights of "J" means the text was wrapped onto at least three
  // lines.
  EXPECT_GT(measured.Height(), 2 * bitmap.Canvas()->TextHeight("J"));
}

}  // namespace
