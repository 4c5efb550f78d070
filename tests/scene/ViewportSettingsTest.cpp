// The viewport's settings, frame step, render list, render-pass list and diagnostics, on
// viewports without a render context (owned by a plain component: no parent, no size, no
// renderer).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Norvale.Control.h"
#include "ViewportTestSupport.h"
#include "rtl/Classes.h"
#include "rtl/Clock.h"
#include "rtl/Log.h"

namespace nvtest {

NV_IMPLEMENT_CLASS_NAMED(TStandInSkyBox, "TNorvaleSkyBox", "SceneTests.StandIns")

namespace {

// Owner is declared before Viewport, so it is constructed first and can own the viewport;
// resetting Owner frees the viewport with it. The viewport has no parent and no size, so it never
// gets a render context.
struct TBareViewport {
  rtl::TOwned<rtl::TComponent> Owner{rtl::Create<rtl::TComponent>(nullptr)};
  TNorvaleViewport* Viewport;
  explicit TBareViewport(rtl::Integer ARefreshRate = 0)
      : Viewport(rtl::Create<TRefreshViewport>(Owner.get(), ARefreshRate)) {}
};

// --- frame step -----------------------------------------------------------------------------

struct TFrameStepCase {
  const char* Name;
  rtl::Integer FixedFrameRate;
  // With VSync, RefreshRate is what TRefreshViewport reports as the display's rate instead of a
  // measured one.
  bool VSync;
  rtl::Integer RefreshRate;
  bool Designing;
  // The expected timer interval in milliseconds.
  rtl::Integer Step;
};

// Without VSync the step is 1000 / rate, truncated: 1000 / 60 = 16 and 1000 / 30 = 33. With VSync,
// a display slower than the rate sets the step instead (1000 / 50 = 20). A rate of 0 (unmeasured),
// a faster display (75 Hz) or design state keeps the fixed rate's 16.
TEST(ViewportFrameStepTest, IntervalFollowsRateVSyncAndRefreshRate) {
  const TFrameStepCase cases[] = {
      {"60 Hz", 60, false, 0, false, 16},
      {"VSync at a 50 Hz display", 60, true, 50, false, 20},
      {"VSync with an unmeasured refresh rate", 60, true, 0, false, 16},
      {"VSync at a display faster than the rate", 60, true, 75, false, 16},
      {"VSync at design time", 60, true, 50, true, 16},
      {"30 Hz without VSync", 30, false, 50, false, 33},
  };
  for (const TFrameStepCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBareViewport v(c.RefreshRate);
    // Design state is set before the rate and VSync setters, so those setters already see it.
    if (c.Designing) v.Viewport->IncludeState(rtl::csDesigning);
    v.Viewport->SetFixedFrameRate(c.FixedFrameRate);
    v.Viewport->SetVSync(c.VSync);
    EXPECT_EQ(v.Viewport->FrameRateStep(), c.Step);
    EXPECT_EQ(v.Viewport->FrameTimer()->Interval(), c.Step);
    // The reported rate is stored as given, 0 included.
    EXPECT_EQ(v.Viewport->Diagnostics().DisplayRefreshRate, c.RefreshRate);
  }
}

// A bare viewport uses the fixed rate of 60 Hz, giving an interval of 16 ms, but its timer is not
// started.
TEST(ViewportFrameStepTest, ConstructionLeavesTheTimerSuspendedAtSixtyHertz) {
  TBareViewport v;
  EXPECT_TRUE(v.Viewport->UseFixedFrameRate());
  EXPECT_EQ(v.Viewport->FixedFrameRate(), 60);
  EXPECT_EQ(v.Viewport->FrameTimer()->Interval(), 16);
  EXPECT_FALSE(v.Viewport->FrameTimer()->Started());
  EXPECT_EQ(v.Viewport->FrameTimer()->Mode(), TNorvaleTimerMode::Synchronized);
}

// Only rtl::Exception is caught, so any other exception type also fails the test; FAIL is reached
// only when nothing is thrown.
TEST(ViewportConstructionTest, WithoutOwnerRaises) {
  try {
    rtl::Create<TNorvaleViewport>(nullptr);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), "owner component not set");
  }
}

// The design camera is current because UsingDesignCamera starts true and no camera is set. The
// context stays null because the viewport has no parent and no size. The class is registered so
// that GetClass finds it by its short name.
TEST(ViewportConstructionTest, Defaults) {
  TBareViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  EXPECT_EQ(vp.Color(), fmx::TAlphaColor(0xFF000000));
  EXPECT_EQ(vp.Multisample(), fmx::TMultisample::TwoSamples);
  EXPECT_FALSE(vp.GetFog());
  EXPECT_EQ(vp.GetFogMode(), 2);
  EXPECT_FLOAT_EQ(vp.GetFogDensity(), 0.001f);
  EXPECT_FLOAT_EQ(vp.GetFogStart(), 100);
  EXPECT_FLOAT_EQ(vp.GetFogEnd(), 500);
  EXPECT_EQ(vp.GetFogColorF(), fmx::TAlphaColorF::Create(0, 0, 0, 1));
  EXPECT_EQ(vp.GetSaturation(), fmx::TPoint3D::Create(0, 1.5f, 0));
  EXPECT_EQ(vp.GetFXAA(), 1);
  EXPECT_FLOAT_EQ(vp.GetShadowStrength(), 0.4f);
  EXPECT_FLOAT_EQ(vp.GetGlobalIllumSoftness(), 1.0f);
  EXPECT_FLOAT_EQ(vp.NearPlane(), 0.1f);
  EXPECT_FLOAT_EQ(vp.FarPlane(), 10000.0f);
  EXPECT_TRUE(vp.UsingDesignCamera());
  EXPECT_TRUE(vp.FrustumCulling());
  EXPECT_EQ(vp.SceneBounds(), fmx::TBoundingBox::Create({0, 0, 0}, {128, 128, 128}));
  ASSERT_NE(vp.GetDesignCamera(), nullptr);
  EXPECT_EQ(vp.GetDesignCamera()->Name(), "DesignCamera");
  EXPECT_EQ(vp.GetDesignCamera()->Tag(), 0xFFFE);
  EXPECT_EQ(vp.GetDesignCameraController()->Name(), "DesignCameraTarget");
  EXPECT_EQ(vp.GetDesignCameraController()->Tag(), 0xFFFE);
  EXPECT_EQ(vp.CurrentCamera(), vp.GetDesignCamera());
  EXPECT_EQ(vp.GetContext(), nullptr);
  EXPECT_EQ(vp.FPS(), 0);
  EXPECT_EQ(vp.QualifiedClassName(), "Norvale.Viewport.TNorvaleViewport");
  EXPECT_EQ(rtl::GetClass("TNorvaleViewport"), TNorvaleViewport::StaticClass());
}

// Counts are taken against a baseline because the timer service is shared by the whole process.
TEST(ViewportConstructionTest, AtDesignTimeARepaintTimerRunsInsteadOfTheFrameTimer) {
  const int timers = fmx::TPlatformTimerService::Default().TimerCount();
  // Every viewport's design camera controller runs its own timer.
  {
    TBareViewport v;
    // A viewport that is not in design state adds one timer, and leaving the scope frees it,
    // bringing the count back to the baseline.
    EXPECT_EQ(fmx::TPlatformTimerService::Default().TimerCount(), timers + 1);
  }
  rtl::TOwned<rtl::TComponent> owner(rtl::Create<rtl::TComponent>(nullptr));
  // The owner is put into design state before the viewport is created, so the viewport starts in
  // design state too.
  owner->SetDesigning(true);
  auto* viewport = rtl::Create<TNorvaleViewport>(owner.get());
  // Two timers in design state: the controller's timer plus the repaint timer.
  EXPECT_EQ(fmx::TPlatformTimerService::Default().TimerCount(), timers + 2);
  viewport->SetUseFixedFrameRate(true);
  // Even with the fixed rate switched on, the frame timer stays stopped at design time.
  EXPECT_FALSE(viewport->FrameTimer()->Started());
  EXPECT_EQ(viewport->CurrentCamera(), viewport->GetDesignCamera());
  owner.reset();
  // Freeing the owner frees both of the viewport's timers.
  EXPECT_EQ(fmx::TPlatformTimerService::Default().TimerCount(), timers);
}

TEST(ViewportResizeTest, BelowOnePixelLogsAndKeepsTheRenderer) {
  rtl::TLogCapture log;
  TBareViewport v;
  v.Viewport->SetWidth(0);
  v.Viewport->SetHeight(10);
  // A width of 0 is refused: the log names both sizes, (0, 10).
  EXPECT_TRUE(log.Contains("ERROR: Illegal viewport resize(0, 10)"));
  // The bare viewport had no renderer or bitmap, and the refused resize creates neither.
  EXPECT_EQ(v.Viewport->MainPassRenderer(), nullptr);
  EXPECT_EQ(v.Viewport->Bitmap(), nullptr);
}

// --- render list ------------------------------------------------------------------------------

TEST(ViewportRenderListTest, SkyBoxesFirstThenDepthFirstWithoutInvisibleChildren) {
  TBareViewport v;
  TNorvaleViewport* vp = v.Viewport;
  // Gives the control its name and adds it under AParent, returning it so that calls can nest.
  auto make = [&](auto* AControl, const char* AName, fmx::TFmxObject* AParent) {
    AControl->SetName(AName);
    AParent->AddObject(AControl);
    return AControl;
  };
  auto* first = make(rtl::Create<fmx::TControl3D>(v.Owner.get()), "First", vp);
  auto* firstChild = make(rtl::Create<fmx::TControl3D>(v.Owner.get()), "FirstChild", first);
  auto* sky1 = make(rtl::Create<TStandInSkyBox>(v.Owner.get()), "Sky1", vp);
  auto* hidden = make(rtl::Create<fmx::TControl3D>(v.Owner.get()), "Hidden", vp);
  make(rtl::Create<fmx::TControl3D>(v.Owner.get()), "HiddenChild", hidden);
  hidden->SetVisible(false);
  auto* sky2 = make(rtl::Create<TStandInSkyBox>(v.Owner.get()), "Sky2", vp);

  vp->BuildRenderingList();
  std::vector<std::string> names;
  for (fmx::TControl3D* c : vp->RenderingList()) names.push_back(c->Name());
  // Sky boxes come first, the later-added one first. Then comes a depth-first walk in child order:
  // the design camera target before its child, the design camera, and First before FirstChild.
  // Hidden is listed although it is invisible, but its child is left out.
  const std::vector<std::string> expected = {"Sky2",  "Sky1",       "DesignCameraTarget", "DesignCamera",
                                             "First", "FirstChild", "Hidden"};
  EXPECT_EQ(names, expected);
  // Each control's own list is cleared: the viewport's list draws the children.
  EXPECT_TRUE(first->RenderingList().empty());
  // A grandchild also points at the viewport, not at its parent.
  EXPECT_EQ(firstChild->Viewport(), static_cast<fmx::IViewport3D*>(vp));
  EXPECT_TRUE(IsSkyBox(sky1));
  EXPECT_FALSE(IsSkyBox(first));

  // Adding or removing a child lists the direct children only.
  vp->RemoveObject(sky2);
  names.clear();
  for (fmx::TControl3D* c : vp->RenderingList()) names.push_back(c->Name());
  // Hidden stays although it is invisible, and the grandchildren DesignCamera and FirstChild drop
  // out.
  EXPECT_EQ(names, (std::vector<std::string>{"Sky1", "DesignCameraTarget", "First", "Hidden"}));

  // While updating, the walk is skipped.
  vp->BeginUpdate();
  vp->BuildRenderingList();
  // The list comes back empty rather than as it was.
  EXPECT_TRUE(vp->RenderingList().empty());
  // Pairs the BeginUpdate, so the viewport is not left in its update state.
  vp->EndUpdate();
}

TEST(ViewportRenderListTest, RenderableTable) {
  TBareViewport v;
  auto* plain = rtl::Create<fmx::TControl3D>(v.Owner.get());
  auto* light = rtl::Create<fmx::TLight>(v.Owner.get());
  auto* sky = rtl::Create<TStandInSkyBox>(v.Owner.get());
  // A frustum looking down +Z from the origin; the plain control stands far behind it.
  const fmx::TMatrix3D view = fmx::TMatrix3D::CreateLookAtRH({0, 0, 0}, {0, 0, 1}, {0, -1, 0});
  const fmx::TMatrix3D proj = fmx::TMatrix3D::CreatePerspectiveFovRH(0.8f, 1, 0.1f, 100);
  const TNorvaleFrustum frustum = TNorvaleFrustum::Create(proj, view, {0, 0, 0});
  plain->Position()->SetPoint({0, 0, -50});
  light->Position()->SetPoint({0, 0, -50});
  sky->Position()->SetPoint({0, 0, -50});
  fmx::TBoundingBox bounds;
  const rtl::TComponentState running, designing{rtl::csDesigning};
  // A null control is never renderable.
  EXPECT_FALSE(TNorvaleRenderingHelper::Renderable(nullptr, frustum, true, true, bounds, running));
  EXPECT_FALSE(TNorvaleRenderingHelper::Renderable(plain, frustum, true, true, bounds, running));
  // The light and the sky box stand at z = -50 just like the rejected plain control, yet both are
  // accepted: neither is tested against the frustum.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(light, frustum, true, true, bounds, running));
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(sky, frustum, true, true, bounds, running));
  plain->Position()->SetPoint({0, 0, 10});
  // At z = 10 the point lies between the near plane (0.1) and the far plane (100) in front of the
  // eye.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(plain, frustum, true, true, bounds, running));
  plain->SetVisible(false);
  EXPECT_FALSE(TNorvaleRenderingHelper::Renderable(plain, frustum, true, true, bounds, running));
  // In design state an invisible control is still accepted, while a locked one is not.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(plain, frustum, true, true, bounds, designing));
  plain->SetLocked(true);
  EXPECT_FALSE(TNorvaleRenderingHelper::Renderable(plain, frustum, true, true, bounds, designing));
  // Accepted boxes join the bounds; lights and sky boxes never do.
  EXPECT_EQ(bounds, fmx::TBoundingBox::Create({-0.5f, -0.5f, 9.5f}, {0.5f, 0.5f, 10.5f}));

  // An engine control is tested with its absolute box unless culling or its own check is off.
  auto* engine = rtl::Create<TNorvaleControl>(v.Owner.get());
  engine->Position()->SetPoint({0, 0, -50});
  EXPECT_FALSE(TNorvaleRenderingHelper::Renderable(engine, frustum, true, true, bounds, running));
  // With the fourth argument false, the engine control at z = -50 is accepted without a frustum
  // test.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(engine, frustum, true, false, bounds, running));
  // Design state also skips the frustum test for an engine control.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(engine, frustum, true, true, bounds, designing));
  engine->SetFrustumCullingCheck(false);
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(engine, frustum, true, true, bounds, running));
  engine->SetFrustumCullingCheck(true);
  engine->Position()->SetPoint({0, 0, 20});
  // With its own check back on, the control at z = 20 lies inside the frustum and is accepted.
  EXPECT_TRUE(TNorvaleRenderingHelper::Renderable(engine, frustum, true, true, bounds, running));
}

// --- settings ---------------------------------------------------------------------------------

TEST(ViewportSettingsTest, SettersClamp) {
  struct TCase {
    const char* Name;
    // The lambdas below adapt the int and Single setters to one double signature, so a single
    // table can hold every setting; int values are truncated by the cast.
    std::function<void(TNorvaleViewport&, double)> Set;
    std::function<double(TNorvaleViewport&)> Get;
    double Value, Stored;
  };
  auto eb = [](TNorvaleViewport& V, double A) { V.SetEmissiveBlur(static_cast<int>(A)); };
  auto ebGet = [](TNorvaleViewport& V) { return double(V.GetEmissiveBlur()); };
  auto fx = [](TNorvaleViewport& V, double A) { V.SetFXAA(static_cast<int>(A)); };
  auto fxGet = [](TNorvaleViewport& V) { return double(V.GetFXAA()); };
  auto gs = [](TNorvaleViewport& V, double A) { V.SetGlobalIllumSoftness(Single(A)); };
  auto gsGet = [](TNorvaleViewport& V) { return double(V.GetGlobalIllumSoftness()); };
  auto ss = [](TNorvaleViewport& V, double A) { V.SetShadowStrength(Single(A)); };
  auto ssGet = [](TNorvaleViewport& V) { return double(V.GetShadowStrength()); };
  auto rs = [](TNorvaleViewport& V, double A) { V.SetReflectionStrength(Single(A)); };
  auto rsGet = [](TNorvaleViewport& V) { return double(V.GetReflectionStrength()); };
  auto gd = [](TNorvaleViewport& V, double A) { V.SetGlobalIllumDetail(static_cast<int>(A)); };
  auto gdGet = [](TNorvaleViewport& V) { return double(V.GetGlobalIllumDetail()); };
  // The ranges shown are: EmissiveBlur 0 to 15, FXAA 0 to 8, GlobalIllumSoftness 0 to 5,
  // ShadowStrength 0 to 10, ReflectionStrength at most 10; a GlobalIllumDetail of 100 is stored
  // unchanged.
  const TCase cases[] = {
      {"EmissiveBlur 20", eb, ebGet, 20, 15},        {"EmissiveBlur -3", eb, ebGet, -3, 0},
      {"EmissiveBlur 7", eb, ebGet, 7, 7},           {"FXAA -1", fx, fxGet, -1, 0},
      {"FXAA 9", fx, fxGet, 9, 8},                   {"FXAA 4", fx, fxGet, 4, 4},
      {"GlobalIllumSoftness 6", gs, gsGet, 6, 5},    {"GlobalIllumSoftness -1", gs, gsGet, -1, 0},
      {"ShadowStrength 12", ss, ssGet, 12, 10},      {"ShadowStrength -0.5", ss, ssGet, -0.5, 0},
      {"ReflectionStrength 11", rs, rsGet, 11, 10},  {"ReflectionStrength 2.5", rs, rsGet, 2.5, 2.5},
      {"GlobalIllumDetail 100", gd, gdGet, 100, 100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh viewport, so one clamp cannot affect the next case's reading.
    TBareViewport v;
    c.Set(*v.Viewport, c.Value);
    EXPECT_DOUBLE_EQ(c.Get(*v.Viewport), c.Stored);
  }
}

TEST(ViewportSettingsTest, FogColourAndSaturation) {
  TBareViewport v;
  v.Viewport->SetFogColor(fmx::TAlphaColor(0xFFFF0000));
  // The fog colour is stored as a float colour and converts back to the same integer colour.
  EXPECT_EQ(v.Viewport->GetFogColorF(), fmx::TAlphaColorF::Create(1, 0, 0, 1));
  EXPECT_EQ(v.Viewport->GetFogColor(), fmx::TAlphaColor(0xFFFF0000));
  v.Viewport->SetSaturationValue(2, 0.75f);
  v.Viewport->SetOpaqueSaturation(0.25f);
  // Index 2 sets the third component and SetOpaqueSaturation sets the first, while the middle one
  // keeps its default of 1.5. CompositeSaturation reads that third component.
  EXPECT_EQ(v.Viewport->GetSaturation(), fmx::TPoint3D::Create(0.25f, 1.5f, 0.75f));
  EXPECT_FLOAT_EQ(v.Viewport->CompositeSaturation(), 0.75f);
}

TEST(ViewportSettingsTest, RenderPassListKeepsOneEntryPerController) {
  TBareViewport v;
  auto* pass = rtl::Create<rtl::TComponent>(v.Owner.get());
  auto* other = rtl::Create<rtl::TComponent>(v.Owner.get());
  v.Viewport->AddRenderPass(pass);
  // Adding the same controller a second time leaves a single entry.
  v.Viewport->AddRenderPass(pass);
  EXPECT_EQ(v.Viewport->RenderPasses(), std::vector<rtl::TComponent*>{pass});
  // Removing a component that was never added leaves the list unchanged.
  v.Viewport->RemoveRenderPass(other);
  EXPECT_EQ(v.Viewport->RenderPasses(), std::vector<rtl::TComponent*>{pass});
  // An entry that is no pass controller is passed over, not cast.
  EXPECT_NO_THROW(v.Viewport->UpdateRenderPasses());
  EXPECT_NO_THROW(v.Viewport->UpdateRenderPassesOnResize());
  // CleanupRenderPasses drops the given controller from the list.
  v.Viewport->CleanupRenderPasses(pass);
  EXPECT_TRUE(v.Viewport->RenderPasses().empty());
}

// A component owned by the viewport that unbinds itself when it goes, as a pass does.
class TSelfUnbinding : public rtl::TComponent {
 public:
  // The viewport owns the component, so freeing the viewport frees it.
  explicit TSelfUnbinding(TNorvaleViewport* AViewport) : TComponent(AViewport), FViewport(AViewport) {}
  void AfterConstruction() override {
    TComponent::AfterConstruction();
    // It registers only once construction has finished, in AfterConstruction, not in the
    // constructor.
    FViewport->AddRenderPass(this);
  }
  // The destructor uses FViewport, so the viewport must still hold its pass list when its owned
  // components are freed.
  ~TSelfUnbinding() override { FViewport->RemoveRenderPass(this); }

 private:
  // Not owned: a plain back pointer to the viewport that owns this component.
  TNorvaleViewport* FViewport;
};

TEST(ViewportSettingsTest, OwnedComponentsGoWhileTheViewportIsWhole) {
  TBareViewport v;
  for (int i = 0; i < 3; ++i) rtl::Create<TSelfUnbinding>(v.Viewport);
  // Three distinct components leave three entries, since only duplicates are merged.
  EXPECT_EQ(v.Viewport->RenderPasses().size(), 3u);
  v.Owner.reset();  // the components unbind from a viewport that still has its list
}

TEST(ViewportSettingsTest, EditModeRestoresWhatItChanged) {
  TBareViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  // UsingDesignCamera is turned off beforehand, so restoring it differs from the default of true.
  vp.SetUsingDesignCamera(false);
  vp.SetFrustumCulling(true);
  vp.SetEditMode(true);
  EXPECT_TRUE(vp.UsingDesignCamera());
  EXPECT_FALSE(vp.FrustumCulling());
  // Edit mode uses the design camera, turns culling off, unlocks the design camera and turns off
  // the hit-test check.
  EXPECT_FALSE(vp.GetDesignCamera()->Locked());
  EXPECT_FALSE(vp.HitTestCheck());
  vp.SetEditMode(false);
  // Leaving edit mode restores the values held before it, not the defaults.
  EXPECT_FALSE(vp.UsingDesignCamera());
  EXPECT_TRUE(vp.FrustumCulling());
  EXPECT_TRUE(vp.GetDesignCamera()->Locked());
  EXPECT_TRUE(vp.HitTestCheck());
}

TEST(ViewportSettingsTest, CameraChoice) {
  TBareViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  vp.SetCamera(vp.GetDesignCamera());
  // Choosing the design camera as Camera stores null.
  EXPECT_EQ(vp.Camera(), nullptr);
  EXPECT_EQ(vp.CurrentCamera(), vp.GetDesignCamera());
  auto* camera = rtl::Create<fmx::TCamera>(v.Owner.get());
  vp.SetCamera(camera);
  EXPECT_EQ(vp.Camera(), camera);
  EXPECT_EQ(vp.CurrentCamera(), vp.GetDesignCamera());  // the design camera is still in use
  vp.SetUsingDesignCamera(false);
  EXPECT_EQ(vp.CurrentCamera(), camera);
  // Freeing the chosen camera clears the viewport's reference to it, so CurrentCamera falls back
  // to the design camera although UsingDesignCamera is false.
  camera->Free();
  EXPECT_EQ(vp.Camera(), nullptr);
  EXPECT_EQ(vp.CurrentCamera(), vp.GetDesignCamera());
}

TEST(ViewportSettingsTest, DesignPlacementMovesTheDesignCameraTarget) {
  TBareViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  vp.DesignPosition()->SetPoint({1, 2, 3});
  // The design position is copied onto the design camera target.
  EXPECT_EQ(vp.GetDesignCameraController()->Position()->Point(), fmx::TPoint3D::Create(1, 2, 3));
  vp.DesignRotationAngle()->SetPoint({0, 90, 0});
  // Compared within 1e-4 because angles are floats; setting one component alone (Z below) also
  // reaches the target.
  EXPECT_NEAR(vp.GetDesignCameraController()->RotationAngle()->Y(), 90, 1e-4);
  vp.DesignRotationAngle()->SetZ(30);
  EXPECT_NEAR(vp.GetDesignCameraController()->RotationAngle()->Z(), 30, 1e-4);
}

// --- form streams ---------------------------------------------------------------------------

TEST(ViewportStreamTest, PublishedSettingsRoundTripWithoutTheDesignCamera) {
  TBareViewport v;
  TNorvaleViewport& vp = *v.Viewport;
  vp.SetName("NorvaleViewport1");
  vp.SetUseFixedFrameRate(false);
  vp.SetFixedFrameRate(30);
  vp.SetFXAA(3);
  vp.SetEmissiveBlur(20);
  vp.SetTranslucentSaturation(1.25f);
  vp.SetShadowStrength(0.5f);
  vp.SetDiagnosticsActive(true);
  vp.SetFog(true);
  // The owner is written, with the viewport as the component it owns.
  const std::string text = rtl::WriteComponentText(v.Owner.get());
  // Neither the design camera nor its target is written.
  EXPECT_EQ(text.find("DesignCamera"), std::string::npos) << text;
  EXPECT_NE(text.find("Color = "), std::string::npos) << text;  // black differs from the stored default
  EXPECT_NE(text.find("Multisample = TwoSamples"), std::string::npos) << text;
  EXPECT_NE(text.find("UseFixedFrameRate = False"), std::string::npos) << text;
  // The value 20 was clamped when it was set, so the clamped 15 is what gets written.
  EXPECT_NE(text.find("EmissiveBlur = 15"), std::string::npos) << text;

  rtl::TOwned<rtl::TComponent> root(rtl::Create<rtl::TComponent>(nullptr));
  rtl::ReadComponentText(text, root.get());
  // The viewport is found by its name under a fresh root.
  auto* read = dynamic_cast<TNorvaleViewport*>(root->FindComponent("NorvaleViewport1"));
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->UseFixedFrameRate());
  // With the fixed rate off, the frame timer is not started after reading.
  EXPECT_FALSE(read->FrameTimer()->Started());
  EXPECT_EQ(read->FixedFrameRate(), 30);
  // The step is still derived from the fixed rate while that rate is off: 1000 / 30 = 33.
  EXPECT_EQ(read->FrameRateStep(), 33);
  EXPECT_EQ(read->GetFXAA(), 3);
  EXPECT_EQ(read->GetEmissiveBlur(), 15);
  EXPECT_FLOAT_EQ(read->TranslucentSaturation(), 1.25f);
  EXPECT_FLOAT_EQ(read->GetShadowStrength(), 0.5f);
  EXPECT_TRUE(read->DiagnosticsActive());
  EXPECT_TRUE(read->GetFog());
  EXPECT_EQ(read->Multisample(), fmx::TMultisample::TwoSamples);
  // The target comes from the viewport's constructor, not from the stream, which does not hold it.
  EXPECT_EQ(read->GetDesignCameraController()->Name(), "DesignCameraTarget");
  // Writing the read copy again gives the same text, so a round trip changes nothing.
  EXPECT_EQ(rtl::WriteComponentText(root.get()), text);
}

// --- diagnostics --------------------------------------------------------------------------------

TEST(RenderingDiagnosticsTest, CreateGivesZeroFiguresAndTheClips) {
  const TRenderingDiagnostics d = TRenderingDiagnostics::Create(true);
  EXPECT_TRUE(d.Enabled);
  // The clips are the frame and paint counts behind each average: averages come on the 30th frame
  // and on the 1000th paint.
  EXPECT_EQ(d.AverageFrameTimeClip, 30);
  EXPECT_EQ(d.AverageDrawCycleClip, 1000);
  EXPECT_EQ(d.TotalFrames, 0);
  EXPECT_EQ(d.DrawCycles, 0);
  EXPECT_EQ(d.AverageFrameTime, 0);
  EXPECT_FALSE(d.FrameTimeWatch.IsRunning());
  EXPECT_FALSE(TRenderingDiagnostics::Create(false).Enabled);
}

TEST(RenderingDiagnosticsTest, RenderPassesTable) {
  rtl::TOwned<TRenderer> forward(rtl::Create<TForwardRenderer>("forward", nullptr, TRendererFlags{}, nullptr));
  rtl::TOwned<TRenderer> legacy(rtl::Create<TLegacyRenderer>("legacy", nullptr, TRendererFlags{}, nullptr));
  // The count reads the FXAA level from the renderer, so each case sets it on the forward renderer
  // before counting.
  auto* composite = static_cast<TCompositeRenderer*>(forward.get());
  struct TCase {
    const char* Name;
    TRenderer* Renderer;
    int Fxaa, Detail;
    Single Softness;
    int Emissive, Bound, Passes;
  };
  // Forward alone counts 2, with FXAA adding 1 and each bound pass adding 1 (3 + 2 = 5). GI detail
  // adds 2, plus 1 more with softness above 0 (3 + 3 = 6). Emissive blur adds 1 (3 + 3 + 1 + 1 =
  // 8). Legacy counts only bound passes, and so does a null renderer.
  const TCase cases[] = {
      {"forward, FXAA", forward.get(), 1, 0, 1, 0, 0, 3},
      {"forward, FXAA, two bound", forward.get(), 1, 0, 1, 0, 2, 5},
      {"forward, FXAA, GI detail 1, softness 1", forward.get(), 1, 1, 1, 0, 0, 6},
      {"forward, FXAA, GI detail 1, softness 0", forward.get(), 1, 1, 0, 0, 0, 5},
      {"forward, FXAA, GI, emissive blur, one bound", forward.get(), 1, 1, 1, 3, 1, 8},
      {"forward without FXAA", forward.get(), 0, 0, 1, 0, 0, 2},
      {"legacy", legacy.get(), 1, 3, 1, 3, 0, 0},
      {"legacy, two bound", legacy.get(), 1, 0, 1, 0, 2, 2},
      {"no renderer, one bound", nullptr, 1, 0, 1, 0, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    composite->SetFXAA(c.Fxaa);
    EXPECT_EQ(TRenderingDiagnostics::CountRenderPasses(c.Renderer, c.Detail, c.Softness, c.Emissive, c.Bound), c.Passes);
  }
}

// Frames 1 to 30 take 4 ms and frames 31 to 60 take 10 ms, so each average covers its own 30
// frames.
TEST(RenderingDiagnosticsTest, FrameAveragesOnlyOnEveryThirtiethFrame) {
  rtl::TFakeClockScope clock;
  TBareViewport v;
  auto* pass = rtl::Create<rtl::TComponent>(v.Owner.get());
  v.Viewport->AddRenderPass(pass);
  TRenderingDiagnostics d = TRenderingDiagnostics::Create(true);
  for (int frame = 1; frame <= 60; ++frame) {
    d.FrameStart();
    clock->Advance(frame <= 30 ? 4 : 10);
    const bool averaged = d.FrameEnd(*v.Viewport);
    EXPECT_EQ(averaged, frame == 30 || frame == 60) << frame;
    if (frame < 30) {
      EXPECT_EQ(d.AverageFrameTime, 0) << frame;
    } else if (frame < 60) {
      EXPECT_FLOAT_EQ(d.AverageFrameTime, 4) << frame;
    }
  }
  // The second window gives 300 / 30 = 10 ms, so the rate is 1000 / 10 = 100 per second. The fake
  // clock's 10 ms give 10e6 ticks.
  EXPECT_FLOAT_EQ(d.AverageFrameTime, 10);
  EXPECT_FLOAT_EQ(d.AverageFramesPerSecond, 100);
  EXPECT_FLOAT_EQ(d.AverageFrameTicks, 10e6f);
  EXPECT_EQ(d.TotalFrames, 60);
  // The total is 120 + 300 = 420 ms.
  EXPECT_EQ(d.TotalFrameTimeInMS, 30 * 4 + 30 * 10);
  // The frame counter restarts after each average.
  EXPECT_EQ(d.MeasureFrameCount, 0);
  EXPECT_EQ(d.RenderPasses, 1);  // no renderer: the bound pass alone
  EXPECT_EQ(d.RenderListSize, 1);  // the design camera's target, listed when it was added
}

TEST(RenderingDiagnosticsTest, ZeroMillisecondFramesGiveNoInfiniteRate) {
  rtl::TFakeClockScope clock;
  TBareViewport v;
  TRenderingDiagnostics d = TRenderingDiagnostics::Create(true);
  for (int frame = 0; frame < 30; ++frame) {
    d.FrameStart();
    d.FrameEnd(*v.Viewport);
  }
  // Thirty frames of 0 ms give an average of 0 and a rate of 0, not a division by zero.
  EXPECT_EQ(d.AverageFrameTime, 0);
  EXPECT_EQ(d.AverageFramesPerSecond, 0);
}

TEST(RenderingDiagnosticsTest, PaintAveragesOnEveryThousandthPaint) {
  rtl::TFakeClockScope clock;
  TRenderingDiagnostics d = TRenderingDiagnostics::Create(true);
  for (int paint = 1; paint <= 1000; ++paint) {
    d.PaintStart();
    clock->Advance(2);
    d.PaintEnd();
    if (paint < 1000) {
      ASSERT_EQ(d.AverageDrawCycleTime, 0) << paint;
    }
  }
  // Each paint took 2 ms, so the average is 2 ms or 2e6 ticks, and the paint counter restarts.
  EXPECT_FLOAT_EQ(d.AverageDrawCycleTime, 2);
  EXPECT_FLOAT_EQ(d.AverageDrawCycleTicks, 2e6f);
  EXPECT_EQ(d.MeasureDrawCycles, 0);
  EXPECT_EQ(d.DrawCycles, 1000);
  EXPECT_EQ(d.DrawCycleTimeInMS, 2000);
}

TEST(RenderingDiagnosticsTest, MeasuringOffLeavesTheFigures) {
  rtl::TFakeClockScope clock;
  TBareViewport v;
  TRenderingDiagnostics d = TRenderingDiagnostics::Create(false);
  d.FrameStart();
  clock->Advance(5);
  // With measuring off, FrameEnd reports no average and frames, paints and samples count nothing.
  EXPECT_FALSE(d.FrameEnd(*v.Viewport));
  d.PaintStart();
  d.PaintEnd();
  d.PaintingSample(1, 2, 3);
  EXPECT_EQ(d.TotalFrames, 0);
  EXPECT_EQ(d.DrawCycles, 0);
  EXPECT_EQ(d.PaintingCycles, 0);
}

TEST(RenderingDiagnosticsTest, OverlayTextForKnownFigures) {
  TRenderingDiagnostics d = TRenderingDiagnostics::Create(true);
  d.TotalFrames = 1234;
  d.TotalFrameTimeInMS = 20000;
  d.TotalFrameTimeInTicks = 20000000000;
  d.MeasureFrameCount = 4;
  d.AverageFrameTime = 16.5f;
  d.AverageFrameTicks = 16500000;
  d.AverageFramesPerSecond = 60.25f;
  d.MeasureDrawCycles = 7;
  d.AverageDrawCycleTime = 1234.5f;
  d.DrawCalls = 12;
  d.RenderPasses = 3;
  d.RenderListSize = 5;
  d.RenderedObjects = 4;
  d.PaintingTime = 0.0625;
  d.PaintingCycles = 4;
  d.PaintingFPS = 64;
  d.DisplayRefreshRate = 60;
  const std::string text = d.OverlayText();
  // Lines end in CRLF, with none after the last line. Floats show two decimals and thousands
  // separators, while the integer totals show none. AverageDrawCycleTicks was never set, so it
  // prints as 0.00.
  const std::string head =
      "TotalFrames: 1234\r\nTotalFrameTimeInMS: 20000\r\nTotalFrameTimeInTicks: 20000000000\r\n"
      "---------------------------------------\r\n"
      "MeasureFrameCount: 4\r\nAverageFrameTime: 16.50\r\nAverageFrameTicks: 16,500,000.00\r\n"
      "AverageFramesPerSecond: 60.25\r\n"
      "---------------------------------------\r\n"
      "MeasureDrawCycles: 7\r\nAverageDrawCycleTime: 1,234.50\r\nAverageDrawCycleTicks: 0.00\r\n"
      "---------------------------------------\r\n"
      "DrawCalls: 12\r\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // PaintingTime 0.0625 prints as 0.06. Only the head and the tail are compared; the text between
  // them is not checked.
  const std::string tail =
      "RenderPasses: 3\r\nRenderListSize: 5\r\nRenderedObjects: 4\r\n"
      "---------------------------------------\r\n"
      "PaintingTime: 0.06\r\nPaintingCycles: 4\r\nPaintingFPS: 64.00\r\nDisplayRefreshRate: 60";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RenderingDiagnosticsTest, DiagnosticsActiveSwitchesMeasuringOnly) {
  rtl::TLogCapture log;
  TBareViewport v;
  EXPECT_FALSE(v.Viewport->DiagnosticsActive());
  v.Viewport->SetDiagnosticsActive(true);
  v.Viewport->DoOnFrameTimer(nullptr);
  v.Viewport->SetDiagnosticsActive(false);
  v.Viewport->DoOnFrameTimer(nullptr);
  v.Viewport->SetDiagnosticsActive(true);
  v.Viewport->DoOnFrameTimer(nullptr);
  // The middle frame ran with measuring off, and the count of 2 shows that switching measuring
  // back on keeps the earlier figures.
  EXPECT_EQ(v.Viewport->Diagnostics().TotalFrames, 2);
}

}  // namespace
}  // namespace nvtest
