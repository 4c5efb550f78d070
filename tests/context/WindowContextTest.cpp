// A render context made for a window draws into an off-screen target of the window's size
// (the process's one GL context has no window surface); the frame is read back into a
// bitmap, which the form's canvas shows.
#include <gtest/gtest.h>

#include <memory>

#include "context/GLEnvironment.h"
#include "fmx/Bitmaps.h"
#include "fmx/Context3D.h"
#include "fmx/WindowHandle.h"

namespace {

using fmx::TAlphaColor;

// Every pixel of ABitmap has AColor.
::testing::AssertionResult AllPixels(const fmx::TBitmap& ABitmap, std::uint32_t AColor) {
  for (size_t i = 0; i < ABitmap.Pixels().size(); ++i)
    if (ABitmap.Pixels()[i] != AColor)
      return ::testing::AssertionFailure() << "pixel " << i << " is " << std::hex << ABitmap.Pixels()[i];
  return ::testing::AssertionSuccess();
}

TEST(WindowContextTest, AWindowContextClearsAndReadsBackItsFrame) {
  NV_REQUIRE_GL();
  fmx::TWindowHandle window(0, 1);
  rtl::TOwned<fmx::TContext3D> context(
      fmx::TContextManager::CreateFromWindow(&window, 32, 16, fmx::TMultisample::None, true));
  ASSERT_TRUE(context->Valid());
  EXPECT_EQ(context->Texture(), nullptr);  // made by the first scene

  ASSERT_TRUE(context->BeginScene());
  ASSERT_NE(context->Texture(), nullptr);
  EXPECT_EQ(context->Texture()->Width(), 32);
  EXPECT_EQ(context->Texture()->Height(), 16);
  context->Clear(TAlphaColor(0xFFFF0000));  // raised a GL error when there was no target
  context->EndScene();
  fmx::TBitmap frame(32, 16);
  context->CopyToBitmap(&frame, fmx::TRect::Create(0, 0, 32, 16));
  EXPECT_TRUE(AllPixels(frame, 0xFFFF0000));

  // The window's new size: a new target at that size.
  context->SetSize(20, 10);
  ASSERT_TRUE(context->BeginScene());
  EXPECT_EQ(context->Texture()->Width(), 20);
  context->Clear(TAlphaColor(0xFF0000FF));
  context->EndScene();
  fmx::TBitmap smaller(20, 10);
  context->CopyToBitmap(&smaller, fmx::TRect::Create(0, 0, 20, 10));
  EXPECT_TRUE(AllPixels(smaller, 0xFF0000FF));
}

}  // namespace
