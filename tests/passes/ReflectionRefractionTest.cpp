// The reflection and refraction passes: the mirror view as a table of cases, the plane
// normals and the refraction clip plane, the refraction texture matrix and depth texture,
// and both passes made by class name from a form description.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "PassTestSupport.h"
#include "Norvale.Controller.Passes.CustomDepth.h"
#include "Norvale.Controller.Passes.Reflection.h"
#include "Norvale.Controller.Passes.Refraction.h"
#include "context/GLEnvironment.h"
#include "rtl/Classes.h"
#include "rtl/Log.h"

using namespace Norvale;
using namespace nvtest;

namespace {

class PlanarPasses : public ::testing::Test {
 protected:
  void SetUp() override { NV_REQUIRE_GL(); }
};

::testing::AssertionResult MatrixNear(const fmx::TMatrix3D& A, const fmx::TMatrix3D& B, double ATolerance = 1e-4) {
  // Compares all 16 entries by absolute difference and reports the first one beyond the tolerance.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (std::abs(A.M(r, c) - B.M(r, c)) > ATolerance)
        return ::testing::AssertionFailure() << "entry " << r << "," << c << ": " << A.M(r, c) << " vs " << B.M(r, c);
  return ::testing::AssertionSuccess();
}

// Reflects AP across the plane through AOnPlane; ANormal must be unit length. Example: (0,-5,0)
// with normal (0,-1,0) gives d = 5 and the result (0,5,0).
fmx::TPoint3D Mirrored(const fmx::TPoint3D& AP, const fmx::TPoint3D& AOnPlane, const fmx::TPoint3D& ANormal) {
  const Single d = (AP.X - AOnPlane.X) * ANormal.X + (AP.Y - AOnPlane.Y) * ANormal.Y + (AP.Z - AOnPlane.Z) * ANormal.Z;
  return AP - ANormal * (2 * d);
}

// One row of the mirror table. Looking positions the target camera, Front selects the expectation,
// and Hit is the look-at point expected in front cases.
struct TMirrorCase {
  const char* Name;
  fmx::TPoint3D Eye;
  fmx::TPoint3D Looking;  // a point the pass camera's target sits at
  bool Front;             // the mirrored look-at view
  fmx::TPoint3D Hit;      // where the view ray meets the plane (front cases)
};

// A refraction pass whose set-up fails with the message it is given.
class TFailingRefraction : public TNorvaleRenderPassRefraction {
 public:
  using TNorvaleRenderPassRefraction::TNorvaleRenderPassRefraction;
  std::string Message = "first";
  // Throws on every set-up, with whatever Message holds at the time.
  void SetupMatrices(fmx::TContext3D*) override { throw rtl::Exception(Message); }
};

}  // namespace

// The messages run first, first, second, first. Each distinct message must appear exactly once, so
// the last "first", after "second", is not logged again either.
TEST_F(PlanarPasses, ARefractionSetUpFailureIsLoggedOncePerMessageAndRenderingGoesOn) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TFailingRefraction> pass(rtl::Create<TFailingRefraction>(&viewport, "surface"));
  pass->SetViewport(&viewport);
  rtl::TLogCapture log;
  // Counts the captured log lines that contain AText.
  auto countOf = [&](const std::string& AText) {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find(AText) != std::string::npos ? 1 : 0;
    return n;
  };
  for (const char* message : {"first", "first", "second", "first"}) {
    pass->Message = message;
    // The exception must not leave DoOnBeginRendering, and DoOnEndRendering runs after every
    // begin.
    EXPECT_NO_THROW(pass->DoOnBeginRendering(viewport.MainContext(), 0, nullptr));
    pass->DoOnEndRendering(viewport.MainContext(), 0, nullptr);
  }
  EXPECT_EQ(countOf("TNorvaleRenderPassRefraction.DoOnRenderPass: first"), 1) << log.Text();
  EXPECT_EQ(countOf("TNorvaleRenderPassRefraction.DoOnRenderPass: second"), 1) << log.Text();
}

TEST_F(PlanarPasses, TheMirrorViewFollowsTheTableOfCases) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassReflection> pass(rtl::Create<TNorvaleRenderPassReflection>(&viewport, "mirror"));
  pass->SetViewport(&viewport);
  fmx::TContext3D* context = pass->Renderer()->SharedContext();
  // The mirror: the plane y = 0 seen from below (its normal points to -y, the viewer's side).
  const TMirrorCase cases[] = {
      {"front view", {0, -5, 0}, {1, 0, 0}, true, {1, 0, 0}},
      {"oblique front view", {2, -6, 1}, {0, 0, -1}, true, {0, 0, -1}},
      {"back view", {0, 5, 0}, {0, 0, 0}, false, {}},
      {"eye on the plane", {0, 0, 0}, {1, 0, 0}, false, {}},
      {"ray parallel to the plane", {0, -5, 0}, {3, -5, 0}, true, {0, 0, 0}},
  };
  rtl::TOwned<fmx::TCamera> target(rtl::Create<fmx::TCamera>(nullptr));
  // A fixed context camera with up (0,-1,0). Rows that are not front views expect exactly this
  // matrix, flipped in y.
  const fmx::TMatrix3D contextCamera = fmx::TMatrix3D::CreateLookAtRH({1, 2, 3}, {0, 0, 0}, {0, -1, 0});
  for (const TMirrorCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set again for every row, so each row starts from the same context camera.
    context->SetCameraMatrix(contextCamera);
    pass->PassCamera()->Position()->SetPoint(c.Eye);
    target->Position()->SetPoint(c.Looking);
    pass->PassCamera()->SetTarget(target.get());
    const fmx::TMatrix3D view = pass->GetViewMatrix(context);
    if (c.Front) {
      // For example, (0,-5,0) mirrors to (0,5,0) and (2,-6,1) to (2,6,1). The pass camera must
      // also be moved to this point.
      const fmx::TPoint3D eye = Mirrored(c.Eye, {0, 0, 0}, {0, -1, 0});
      EXPECT_TRUE(MatrixNear(view, fmx::TMatrix3D::CreateLookAtRH(eye, c.Hit, {0, 1, 0})));
      const fmx::TPoint3D moved = pass->PassCamera()->AbsolutePosition();
      EXPECT_NEAR(moved.X, eye.X, 1e-4);
      EXPECT_NEAR(moved.Y, eye.Y, 1e-4);
      EXPECT_NEAR(moved.Z, eye.Z, 1e-4);
    } else {
      // Non-front rows: the context camera times a y-flip, with the viewport camera's angle of
      // view.
      EXPECT_TRUE(MatrixNear(view, contextCamera * fmx::TMatrix3D::CreateScaling({1, -1, 1})));
      EXPECT_EQ(pass->AngleOfView(), viewport.GetCurrentCamera()->AngleOfView());
    }
  }
  // Clears the reference before target, declared after pass, is destroyed first.
  pass->PassCamera()->SetTarget(nullptr);
}

TEST_F(PlanarPasses, TheMirrorsAngleOfViewIsInDegreesAndItsProjectionIsTheOneDrawnWith) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassReflection> pass(rtl::Create<TNorvaleRenderPassReflection>(&viewport, "mirror"));
  pass->SetViewport(&viewport);
  fmx::TContext3D* context = pass->Renderer()->SharedContext();
  rtl::TOwned<fmx::TCamera> target(rtl::Create<fmx::TCamera>(nullptr));
  pass->PassCamera()->Position()->SetPoint({0, -6, 0});
  target->Position()->SetPoint({0, 0, 0});
  pass->PassCamera()->SetTarget(target.get());
  // 10 is the mirror size a new reflection pass starts with.
  EXPECT_EQ(pass->MirrorSize(), 10.0f);
  pass->GetViewMatrix(context);
  // Consistent with 2·atan(5/6) ≈ 79.6 degrees: half of the size-10 mirror seen from 6 units away.
  EXPECT_NEAR(pass->AngleOfView(), 79.6, 0.05);
  // After SetupMatrices, the pass's projection must be the one the context now draws with.
  pass->SetupMatrices(context);
  EXPECT_TRUE(MatrixNear(pass->GetProjectionMatrix(context), context->CurrentProjectionMatrix()));
  const fmx::TMatrix3D expected = context->CurrentCameraMatrix() * context->CurrentProjectionMatrix();
  EXPECT_TRUE(MatrixNear(pass->GetTextureMatrix(context, false), expected));
  // The biased texture matrix is the unbiased one followed by PassBiasMatrix.
  EXPECT_TRUE(MatrixNear(pass->GetTextureMatrix(context, true), expected * PassBiasMatrix()));
  pass->PassCamera()->SetTarget(nullptr);
}

TEST_F(PlanarPasses, AssignedNormalsAreNormalisedAndZeroStaysZero) {
  rtl::TOwned<TNorvaleRenderPassReflection> mirror(rtl::Create<TNorvaleRenderPassReflection>(nullptr, "mirror"));
  rtl::TOwned<TNorvaleRenderPassRefraction> surface(rtl::Create<TNorvaleRenderPassRefraction>(nullptr, "surface"));
  const struct {
    fmx::TPoint3D In, Out;
  } cases[] = {{{0, -2, 0}, {0, -1, 0}}, {{0, 0, 0}, {0, 0, 0}}, {{3, 0, 4}, {0.6f, 0, 0.8f}}};
  for (const auto& c : cases) {
    fmx::TPosition3D value(c.In);
    mirror->SetMirrorNormal(&value);
    surface->SetSurfaceNormal(&value);
    EXPECT_EQ(mirror->MirrorNormal()->Point(), c.Out);
    EXPECT_EQ(surface->SurfaceNormal()->Point(), c.Out);
    EXPECT_EQ(value.Point(), c.In);  // the assigned object is only read
  }
}

TEST_F(PlanarPasses, TheRefractionClipPlaneCarriesTheCutOff) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassRefraction> pass(rtl::Create<TNorvaleRenderPassRefraction>(&viewport, "surface"));
  pass->SetViewport(&viewport);
  fmx::TPosition3D position({0, 2, 0});
  pass->SetSurfacePosition(&position);
  pass->SetSurfaceCutOff(0.5f);
  // The surface at y 2 with cutoff 0.5 gives distance −(2 − 0.5) = −1.5 along the normal (0,1,0).
  EXPECT_FLOAT_EQ(pass->ClipPlane().Distance(), -1.5f);
  EXPECT_EQ(pass->ClipPlane().Normal(), (fmx::TPoint3D{0, 1, 0}));
  TNorvaleContext* context = pass->RendererContext();
  ASSERT_NE(context, nullptr);
  // For both settings, plane 0 is enabled only while clipping is on, and DoOnEndRendering always
  // disables it.
  for (bool clipping : {true, false}) {
    SCOPED_TRACE(clipping);
    pass->SetClippingEnabled(clipping);
    pass->DoOnBeginRendering(viewport.MainContext(), 0, nullptr);
    EXPECT_EQ(context->GetClippingPlane(0)->Enabled, clipping);
    if (clipping) {
      EXPECT_FLOAT_EQ(context->GetClippingPlane(0)->Plane.D, -1.5f);
    }
    pass->DoOnEndRendering(viewport.MainContext(), 0, nullptr);
    EXPECT_FALSE(context->GetClippingPlane(0)->Enabled);
  }
}

TEST_F(PlanarPasses, TheRefractionTextureMatrixIsTheBiasAndItsDepthIsThePositionChannel) {
  TFakeViewport viewport(32, 32);
  rtl::TOwned<TNorvaleRenderPassRefraction> unbound(rtl::Create<TNorvaleRenderPassRefraction>(nullptr, "unbound"));
  // A pass never given a viewport has no renderer, so it has no depth texture.
  EXPECT_EQ(unbound->OutputDepthTexture(), nullptr);  // no renderer
  rtl::TOwned<TNorvaleRenderPassRefraction> pass(rtl::Create<TNorvaleRenderPassRefraction>(&viewport, "surface"));
  pass->SetViewport(&viewport);
  // The texture matrix is the bias matrix whichever flag is passed, even with no context.
  for (bool bias : {true, false}) EXPECT_EQ(pass->GetTextureMatrix(nullptr, bias), PassBiasMatrix());
  auto* composite = dynamic_cast<TCompositeRenderer*>(pass->Renderer());
  ASSERT_NE(composite, nullptr);
  // The depth texture is the position target of the pass's composite renderer.
  EXPECT_EQ(pass->OutputDepthTexture(), composite->PositionTexture());
}

TEST_F(PlanarPasses, AFormDescriptionCreatesBothPassesByNameAndReadsTheirPoints) {
  rtl::TOwned<fmx::TFmxObject> root(rtl::Create<fmx::TFmxObject>(nullptr));
  // The description uses CRLF lines and writes points and vectors as strings of the form
  // '(x,y,z)'.
  rtl::TReader reader(
      "object Root: TFmxObject\r\n"
      "  object Mirror: TNorvaleRenderPassReflection\r\n"
      "    MirrorSize = 4.000000000000000000\r\n"
      "    MirrorPositionPoint = '(1,2,3)'\r\n"
      "    MirrorNormalVector = '(0,0,1)'\r\n"
      "  end\r\n"
      "  object Surface: TNorvaleRenderPassRefraction\r\n"
      "    ClippingEnabled = False\r\n"
      "    SurfacePositionPoint = '(4,5,6)'\r\n"
      "    SurfaceNormalVector = '(1,0,0)'\r\n"
      "  end\r\n"
      "  object Depth: TNorvaleRenderPassCustomDepth\r\n"
      "    DepthMethod = dmModelViewPosZ\r\n"
      "  end\r\n"
      "end\r\n");
  reader.ReadRootComponent(root.get());
  // Components are looked up by the names given in the description. A cast that gives null means
  // the wrong class was created.
  auto* mirror = dynamic_cast<TNorvaleRenderPassReflection*>(root->FindComponent("Mirror"));
  auto* surface = dynamic_cast<TNorvaleRenderPassRefraction*>(root->FindComponent("Surface"));
  auto* depth = dynamic_cast<TNorvaleRenderPassCustomDepth*>(root->FindComponent("Depth"));
  ASSERT_NE(mirror, nullptr);
  ASSERT_NE(surface, nullptr);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(mirror->MirrorSize(), 4.0f);
  EXPECT_EQ(mirror->MirrorPosition()->Point(), (fmx::TPoint3D{1, 2, 3}));
  EXPECT_EQ(mirror->MirrorNormal()->Point(), (fmx::TPoint3D{0, 0, 1}));
  EXPECT_FALSE(surface->ClippingEnabled());
  EXPECT_EQ(surface->SurfacePosition()->Point(), (fmx::TPoint3D{4, 5, 6}));
  EXPECT_EQ(surface->SurfaceNormal()->Point(), (fmx::TPoint3D{1, 0, 0}));
  EXPECT_EQ(depth->DepthMethod(), TDepthMethod::dmModelViewPosZ);
}

// The camera and target are unowned and freed before the pass. Each must clear its own reference
// in the pass, leaving nothing dangling.
TEST_F(PlanarPasses, FreeingTheReflectionsCameraOrTargetFirstClearsTheReference) {
  rtl::TOwned<TNorvaleRenderPassReflection> pass(rtl::Create<TNorvaleRenderPassReflection>(nullptr, "mirror"));
  auto* camera = rtl::Create<fmx::TCamera>(nullptr);
  auto* target = rtl::Create<fmx::TCamera>(nullptr);
  pass->SetCamera(camera);
  pass->SetTarget(target);
  camera->Free();
  EXPECT_EQ(pass->Camera(), nullptr);
  target->Free();
  EXPECT_EQ(pass->Target(), nullptr);
}
