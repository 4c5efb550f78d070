// The viewport sizes the framework's filter context after its composite texture.
#include <gtest/gtest.h>

#include "materials/FilterTestSupport.h"
#include "Norvale.Filter.Custom.h"
#include "Norvale.Renderer.h"
#include "Norvale.Viewport.h"
#include "context/GLEnvironment.h"
#include "fmx/Filter.h"
#include "fmx/Forms.h"

namespace {

// Filter contexts left by earlier tests are freed first. The viewport on a 96 x 48 form makes a
// 96-wide composite texture, and the filter context takes the same size.
TEST(FilterViewport, ResizeLeavesTheFilterContextAtTheCompositeSize) {
  NV_REQUIRE_GL();
  nvtest::FreeFilterContextsBeforeGL();
  rtl::TOwned<fmx::TForm> form(rtl::Create<fmx::TForm>(nullptr));
  form->SetClientSize(96, 48);
  auto* viewport = rtl::Create<Norvale::TNorvaleViewport>(form.get());
  ASSERT_TRUE(viewport->GetCurrentRenderer());
  ASSERT_TRUE(viewport->GetCurrentRenderer()->CompositeTexture());
  EXPECT_EQ(viewport->GetCurrentRenderer()->CompositeTexture()->Width(), 96);
  fmx::TContext3D* context = fmx::TFilterManager::FilterContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->Width(), 96);
  EXPECT_EQ(context->Height(), 48);
  // The contexts of earlier renders go with a resize.
  fmx::TFilterManager::TargetContext(7, 5, 1);
  EXPECT_GE(fmx::TFilterManager::ContextListCount(), 1);
  // Resizing to 80 x 40 empties the context list, which TargetContext(7, 5, 1) had filled, and
  // resizes the filter context.
  form->SetClientSize(80, 40);
  EXPECT_EQ(fmx::TFilterManager::ContextListCount(), 0);
  ASSERT_TRUE(fmx::TFilterManager::FilterContext());
  EXPECT_EQ(fmx::TFilterManager::FilterContext()->Width(), 80);
  EXPECT_EQ(fmx::TFilterManager::FilterContext()->Height(), 40);
}

}  // namespace
