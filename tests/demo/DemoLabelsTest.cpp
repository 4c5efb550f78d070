// The seven 3D labels of the demo window as the form description builds them: each text
// control fills its layer's pixel size, and the whole caption is painted on one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DemoSupport.h"
#include "fmx/Bitmaps.h"
#include "fmx/Graphics.h"

namespace {

using namespace demotest;

TEST(DemoLabelsTest, EachLabelShowsItsWholeCaption) {
  NV_REQUIRE_GL();
  TDemo demo;
  TForm1* f = demo.Form.get();
  const struct {
    TNorvaleTextLayer3D* Layer;
    const char* Caption;
  } labels[] = {
      {f->Joint1_Text, "Ball And Socket Joint"}, {f->Joint2_Text, "Stiff Spring Joint"},
      {f->Joint3_Text, "Magnetic Joint"},        {f->Joint4_Text, "Hinge Joint"},
      {f->Joint5_Text, "Prismatic Joint"},       {f->Joint6_Text, "Buoyancy Joint"},
      {f->Joint7_Text, "Fixed Joint"},
  };
  for (const auto& label : labels) {
    SCOPED_TRACE(label.Caption);
    TNorvaleTextLayer3D* layer = label.Layer;
    ASSERT_EQ(layer->Text(), label.Caption);
    // 3 x 0.35 units at 50 pixels per unit.
    EXPECT_EQ(layer->LayerWidth(), 150);
    EXPECT_EQ(layer->LayerHeight(), 17);
    EXPECT_EQ(layer->TextObject()->Width(), layer->LayerWidth());
    EXPECT_EQ(layer->TextObject()->Height(), layer->LayerHeight());

    // The caption's width in the label's font, as the canvas measures it.
    fmx::TBitmap measure(1, 1);
    ASSERT_TRUE(measure.Canvas()->BeginScene());
    measure.Canvas()->Font()->Assign(layer->Font());
    const float captionWidth = measure.Canvas()->TextWidth(label.Caption);
    measure.Canvas()->EndScene();
    ASSERT_GT(captionWidth, 20.0f);

    // The painted pixels of the buffer (the material's texture): their columns span the
    // caption (or the whole layer when it is wider), not the 50 pixels of a default-sized
    // text control that wraps and clips it.
    fmx::TBitmap* buffer = layer->Buffer();
    ASSERT_NE(buffer, nullptr);
    ASSERT_GT(buffer->Width(), 0);
    const float scale = float(buffer->Width()) / float(layer->LayerWidth());
    const std::vector<std::uint32_t> pixels = buffer->Pixels();
    int left = buffer->Width(), right = -1;
    for (int y = 0; y < buffer->Height(); ++y)
      for (int x = 0; x < buffer->Width(); ++x)
        if ((pixels[size_t(y) * buffer->Width() + x] >> 24) > 64) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    ASSERT_GE(right, left) << "nothing painted";
    const float painted = float(right - left + 1) / scale;
    EXPECT_GE(painted, 0.85f * std::min(captionWidth, float(layer->LayerWidth())))
        << "caption width " << captionWidth << ", painted from " << left << " to " << right;
  }
}

}  // namespace
